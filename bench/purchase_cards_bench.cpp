// Appending result pages to the procurement search page: 20 pages of 50
// cards in turn, each append with its layout and a repaint of the list,
// against the same texts as plain word-wrapped QLabels (seven per card) in a
// QVBoxLayout of a scroll area of the same size; offscreen unless
// QT_QPA_PLATFORM says otherwise.
//   build/bench/purchase_cards_bench
// VY_BENCH_VERBOSE=1 prints each page's making and layout times;
// VY_BENCH_CARDS_ONLY=1 skips the baseline (for a profiler).
// Goals: the 20th append within 2x of the first, and within 2x of the 20th
// plain append.

#include "bench_support.h"
#include "log/log.h"
#include "modules/purchase_search/purchase_result_card.h"
#include "modules/purchase_search/purchase_search_widget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cstdio>
#include <vector>

using vy::bench::elapsed_ms;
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
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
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
    auto *content = new QWidget(&plain);
    auto *layout = new QVBoxLayout(content);
    plain.setWidget(content);
    plain.resize(page.results_scroll->size());
    plain.show();
    std::vector<double> plain_ms;
    for (int p = 0; p < kPages; ++p) {
        QElapsedTimer t;
        t.start();
        for (const Json &item : pages[p]) {
            for (const QString &text : texts_of(vy::PurchaseCardData::from_json(item))) {
                auto *label = new QLabel(text, content);
                label->setWordWrap(true);
                layout->addWidget(label);
            }
        }
        QApplication::processEvents();
        plain.viewport()->repaint();
        plain_ms.push_back(elapsed_ms(t));
    }

    std::printf("%d pages of %d cards, each append with layout and repaint\n", kPages, kPerPage);
    std::printf("cards: first %.2f ms, 20th %.2f ms (%.2fx of the first; goal: < 2x) %s\n", cards_ms.front(),
        cards_ms.back(), cards_ms.back() / cards_ms.front(), verdict(cards_ms.back() < 2 * cards_ms.front()));
    std::printf("plain labels: first %.2f ms, 20th %.2f ms (baseline)\n", plain_ms.front(), plain_ms.back());
    std::printf("cards' 20th append: %.2fx of the plain 20th (goal: < 2x) %s\n", cards_ms.back() / plain_ms.back(),
        verdict(cards_ms.back() < 2 * plain_ms.back()));
    return 0;
}
