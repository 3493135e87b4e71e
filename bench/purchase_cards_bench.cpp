// Appending result pages to the procurement search page: 20 pages of 50
// cards in turn, each append with its layout and a repaint of the list,
// against the same texts as plain word-wrapped QLabels (seven per card) in a
// scroll area of the same size; offscreen unless QT_QPA_PLATFORM says
// otherwise.
//   build/bench/purchase_cards_bench
// The plain labels of each page sit in a widget of their own, added to the
// list at once, and wrap at the list's width: a page's append then costs the
// same on the 20th page as on the first. Labels straight in the list's one
// layout cost more with every page (185 ms to 6.6 s on the 20th): each append
// has the scroll area measure every label's wrapped text again, and at two
// widths (the layout's size hint and the real one) that its one cached width
// cannot both keep, so page k costs k times page 1.
// VY_BENCH_VERBOSE=1 prints each page's making and layout times (and the
// plain pages' times);
// VY_BENCH_CARDS_ONLY=1 skips the baseline (for a profiler).
// Goals: the last five appends (pages 16 to 20) within 2x of the first five,
// and within 2x of the last five plain appends (medians of five, since one
// append is a few tens of milliseconds on a busy machine).

#include "bench_support.h"
#include "log/log.h"
#include "modules/purchase_search/view/purchase_result_card.h"
#include "modules/purchase_search/view/purchase_search_widget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cstdio>
#include <vector>

using vy::bench::elapsed_ms;
using vy::bench::median;
using vy::bench::verdict;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kPages = 20;
constexpr int kPerPage = 50;

Json sample_page(int page)
{
    Json items = Json::array();
    for (int i = 0; i < kPerPage; ++i) {
        const int n = page * kPerPage + i;
        items.push_back(Json { { "id", "id-" + std::to_string(n) },
            { "title",
                "Поставка расходных материалов для клинико-диагностической лаборатории, лот " + std::to_string(n) },
            { "law", n % 3 ? "44-ФЗ" : "223-ФЗ" }, { "procedure", "Электронный аукцион" },
            { "status", "Подача заявок" }, { "price", 1234567.89 + n }, { "publish_date", "2026-03-05T10:00:00+03:00" },
            { "participants", n % 7 }, { "winner", "ООО «Поставщик " + std::to_string(n) + "»" } });
    }
    return items;
}

QStringList texts_of(const vy::PurchaseCardData &d)
{
    return { d.title, d.law, d.procedure, d.status, d.price, d.publish_date,
        QStringLiteral("Участников: ") + QString::number(d.participants) + QLatin1Char('\n') + d.winner };
}

} // namespace

int main(int argc, char **argv)
{
    vy::bench::default_to_offscreen();
    QApplication app(argc, argv);
    vy::log::logger().set_level(spdlog::level::err);

    std::vector<Json> pages;
    for (int p = 0; p < kPages; ++p)
        pages.push_back(sample_page(p));

    // The page's own first search finds no backend; hidden, it shows no box.
    vy::PurchaseSearchModuleWidget page;
    QElapsedTimer settle;
    settle.start();
    while (page.is_busy() && settle.elapsed() < 5000)
        QApplication::processEvents();
    page.resize(1100, 800);
    page.show();
    QApplication::processEvents();
    std::vector<double> cards_ms;
    for (int p = 0; p < kPages; ++p) {
        QElapsedTimer t;
        t.start();
        page.show_results(pages[p], p == 0);
        const double made = elapsed_ms(t);
        QApplication::processEvents();
        if (qEnvironmentVariableIsSet("VY_BENCH_VERBOSE"))
            std::printf("page %d: made %.1f ms, laid out %.1f ms\n", p + 1, made, elapsed_ms(t) - made);
        page.results_scroll->viewport()->repaint();
        cards_ms.push_back(elapsed_ms(t));
    }

    if (qEnvironmentVariableIsSet("VY_BENCH_CARDS_ONLY"))
        return 0;
    QScrollArea plain;
    plain.setWidgetResizable(true);
    plain.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *content = new QWidget(&plain);
    auto *layout = new QVBoxLayout(content);
    plain.setWidget(content);
    plain.resize(page.results_scroll->size());
    plain.show();
    QApplication::processEvents();
    const QMargins margins = layout->contentsMargins();
    const int label_width = plain.viewport()->width() - margins.left() - margins.right();
    std::vector<double> plain_ms;
    for (int p = 0; p < kPages; ++p) {
        QElapsedTimer t;
        t.start();
        auto *block = new QWidget(content); // hidden until the layout shows it whole
        auto *rows = new QVBoxLayout(block);
        rows->setContentsMargins(0, 0, 0, 0);
        for (const Json &item : pages[p]) {
            for (const QString &text : texts_of(vy::PurchaseCardData::from_json(item))) {
                auto *label = new QLabel(text, block);
                label->setWordWrap(true);
                label->setFixedWidth(label_width);
                rows->addWidget(label);
            }
        }
        layout->addWidget(block);
        QApplication::processEvents();
        plain.viewport()->repaint();
        plain_ms.push_back(elapsed_ms(t));
        if (qEnvironmentVariableIsSet("VY_BENCH_VERBOSE"))
            std::printf("plain page %d: %.1f ms\n", p + 1, plain_ms.back());
    }

    const auto first_five = [](const std::vector<double> &ms) { return median({ ms.begin(), ms.begin() + 5 }); };
    const auto last_five = [](const std::vector<double> &ms) { return median({ ms.end() - 5, ms.end() }); };
    const double cards_first = first_five(cards_ms);
    const double cards_last = last_five(cards_ms);
    const double plain_first = first_five(plain_ms);
    const double plain_last = last_five(plain_ms);
    std::printf("%d pages of %d cards, each append with layout and repaint; medians of pages 1-5 and 16-20\n", kPages,
        kPerPage);
    std::printf("cards: first %.2f ms, last %.2f ms (%.2fx of the first; goal: < 2x) %s\n", cards_first, cards_last,
        cards_last / cards_first, verdict(cards_last < 2 * cards_first));
    std::printf("plain labels: first %.2f ms, last %.2f ms (%.2fx of the first; baseline)\n", plain_first, plain_last,
        plain_last / plain_first);
    std::printf("cards' last appends: %.2fx of the plain last (goal: < 2x) %s\n", cards_last / plain_last,
        verdict(cards_last < 2 * plain_last));
    return 0;
}
