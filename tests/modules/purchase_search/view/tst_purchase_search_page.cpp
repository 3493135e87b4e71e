// The procurement search page against the backend stand-in: the request it
// builds, the cards, paging while scrolling, failures, reset and the panel.
// Runs again with VY_EDITION=single (only localEdition).
#include "platform/edition.h"
#include "box_answerer.h"
#include "modules/purchase_search/view/purchase_result_card.h"
#include "modules/purchase_search/view/purchase_search_widget.h"
#include "purchase_search_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QtTest>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::CannedAnswer;

namespace {

// Answers scripted for POST on this path replace what the stand would otherwise send, which is how
// the tests below inject failures, odd bodies and delays into a search.
const std::string kSearch = "/api/v1/purchase-search/search";

// Json here is nlohmann's ordered_json, so the keys come back in the order they were written.
// Comparing the list therefore checks the field order as well as the field names.
QStringList keys_of(const Json &object)
{
    QStringList keys;
    for (const auto &[k, v] : object.items())
        keys << QString::fromStdString(k);
    return keys;
}

// The request without its two date ranges and page number.
Json filters_of(Json request)
{
    // The request is taken by value, so the caller's copy keeps its dates and page number. Erasing
    // a key that is absent does nothing, and the remaining fields keep their order, which matters
    // because callers compare the dumped text.
    for (const char *key :
        { "DateTimeFrom", "DateTimeTo", "PageNumber", "ApplicationDeadlineFrom", "ApplicationDeadlineTo" })
        request.erase(key);
    return request;
}

// Stands in for the user reaching the bottom of the results, which is what makes the page ask for
// its next portion.
void scroll_to_end(PurchaseSearchModuleWidget &page)
{
    // Freshly added cards enlarge the scroll range only once the pending layout events have run.
    // Without this the bar would still have its old maximum.
    QCoreApplication::processEvents();
    QScrollBar *bar = page.results_scroll->verticalScrollBar();
    // QScrollBar emits valueChanged only when the value really changes. After a failed page the
    // bar may already be at its maximum, so it goes to the top first to make the second step a
    // real move.
    bar->setValue(bar->minimum());
    bar->setValue(bar->maximum());
}

} // namespace

// Each test builds a page, lets test::settle() wait for its requests, then compares the widgets
// with what the stand recorded. QtTest runs the private slots in declaration order, calls init()
// before each test and each data row, and feeds a slot from the slot of the same name ending in
// _data. The stand is shared by all tests, so scripts and catalogues must not outlive a test;
// init() resets it for that reason.
class TestPurchaseSearchPage : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    // Started once and reset between tests. searches() gives the bodies of the searches received
    // so far, while stub holds the scripted answers and the record of all requests.
    test::PurchaseStand m_stand;

    // A page on screen after its first search.
    std::unique_ptr<PurchaseSearchModuleWidget> shown_page()
    {
        // The constructor already starts a search. A script or catalogue meant for that first
        // search must be set before calling this helper; one set afterwards applies to the next
        // request.
        auto page = std::make_unique<PurchaseSearchModuleWidget>();
        // At this height fifty cards do not fit, so the scroll bar has a range for scroll_to_end()
        // to travel.
        page->resize(1100, 700);
        // Being visible matters beyond the layout: a hidden page puts a failure in its status
        // label only, while a shown one also opens a box.
        page->show();
        (void)QTest::qWaitForWindowExposed(page.get());
        (void)test::settle();
        // The outcomes of both waits are dropped here, so it is up to the calling test to check
        // the state of the page it gets.
        return page;
    }

private Q_SLOTS:
    // Runs once before all tests, whereas init() runs again before every test function and every
    // data row.
    void initTestCase();
    void init();

    void constructionSendsTheDefaultSearch();
    void filterRows_data();
    void filterRows();
    void cardsAndSelection();
    void pagingWhileScrolling();
    void failedPageIsAskedAgain();
    void furtherPagesKeepTheirFilters();
    void nothingFound();
    void wrongShapes_data();
    void wrongShapes();
    void pageNumbersStayInRange_data();
    void pageNumbersStayInRange();
    void searchFailures_data();
    void searchFailures();
    void hiddenFailureShowsNoBox();
    void unreadablePriceSendsNothing();
    void resetWhileSearching();
    void resetRestoresDefaults();
    void cardFailures_data();
    void cardFailures();
    void cardFallbackOpensTheDialog();
    void lateCardAfterThePageIsGone();
    void foldingThePanel();
    void localEdition();
};

void TestPurchaseSearchPage::initTestCase()
{
    // One running stand serves the whole class; starting it for each row would only repeat the
    // work that reset() does.
    m_stand.start();
}

void TestPurchaseSearchPage::init()
{
    // A QSKIP inside init() keeps the test body from running. The function name carries no data
    // row tag, so a plain comparison is enough to let localEdition through.
    if (get_edition() == Edition::SINGLE && QString::fromLatin1(QTest::currentTestFunction()) != "localEdition")
        QSKIP("the server edition's tests");
    // Brings back the default catalogue of 120 purchases and drops leftover scripts and recorded
    // requests, so counts such as "exactly two searches" hold in any order of tests.
    m_stand.reset();
}

void TestPurchaseSearchPage::constructionSendsTheDefaultSearch()
{
    PurchaseSearchModuleWidget page;
    // Checked before the event loop has run: the busy text and the disabled button must be set by
    // the constructor itself, not by the answer.
    QCOMPARE(page.status_label->text(), QStringLiteral("Поиск..."));
    QVERIFY(!page.btn_search->isEnabled());
    QVERIFY(test::settle());
    const auto sent = m_stand.searches();
    QCOMPARE(sent.size(), size_t(1));
    // Filters that are not set are left out of the request instead of being sent empty, so "Text"
    // or "Procedures" must not show up here.
    QCOMPARE(keys_of(sent[0]),
        (QStringList { "DateTimeFrom", "DateTimeTo", "PageNumber", "ApplicationDeadlineFrom", "ApplicationDeadlineTo",
            "Laws", "PurchaseStatuses" }));
    const QDate today = QDate::currentDate();
    const auto day = [](const QDate &d, const char *time) {
        return d.toString(QStringLiteral("yyyy-MM-dd")).toStdString() + time;
    };
    // Ranges run from the first second of the first day to the last second of the last, so both
    // end days count. With today at 2026-03-31 the publication range starts at 2026-03-01T00:00:00
    // and ends at 2026-03-31T23:59:59.
    QCOMPARE(sent[0]["DateTimeFrom"].get<std::string>(), day(today.addDays(-30), "T00:00:00"));
    QCOMPARE(sent[0]["DateTimeTo"].get<std::string>(), day(today, "T23:59:59"));
    QCOMPARE(sent[0]["PageNumber"], Json(1));
    QCOMPARE(sent[0]["ApplicationDeadlineFrom"].get<std::string>(), day(today.addDays(-30), "T00:00:00"));
    QCOMPARE(sent[0]["ApplicationDeadlineTo"].get<std::string>(), day(today.addDays(90), "T23:59:59"));
    QCOMPARE(sent[0]["Laws"], Json::array({ 1, 2 }));
    QCOMPARE(sent[0]["PurchaseStatuses"], Json::array({ 1, 2 }));
    // The stand delivers 50 purchases a page out of 120, so 70 are still to come and has_more()
    // has to be true.
    QCOMPARE(page.status_label->text(), QStringLiteral("Найдено: 120. Загружено: 50."));
    QCOMPARE(page.cards().size(), 50);
    QVERIFY(page.btn_search->isEnabled());
    QVERIFY(page.has_more());
}

void TestPurchaseSearchPage::filterRows_data()
{
    // Each row gives the state of the filter widgets and the exact JSON left after filters_of().
    // The comparison is on text, so the expected strings must be compact and keep the field order
    // of the request.
    QTest::addColumn<QString>("keywords");
    QTest::addColumn<QString>("exclude");
    QTest::addColumn<QString>("inns");
    QTest::addColumn<QString>("regions");
    QTest::addColumn<int>("laws"); // bit 0: 44-ФЗ, bit 1: 223-ФЗ
    QTest::addColumn<int>("statuses"); // bit i: status code i + 1
    QTest::addColumn<int>("procedure");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("no_price");
    QTest::addColumn<QString>("expected");
    QTest::newRow("all boxes unchecked") << ""
                                         << ""
                                         << ""
                                         << "" << 0 << 0 << 0 << ""
                                         << "" << false << "{}";
    // Laws value 2 has only bit 1 set, which is law code 2. Statuses value 16 is bit 4, which is
    // status code 4 + 1 = 5.
    QTest::newRow("223 and cancelled") << ""
                                       << ""
                                       << ""
                                       << "" << 2 << 16 << 0 << ""
                                       << "" << false << R"({"Laws":[2],"PurchaseStatuses":[5]})";
    // Codes sent for entries 1 to 6 of the procedure list. Position and code differ: entry 1 sends
    // 0 and entry 5 sends 5. Entry 0 is "Любой" and sends no "Procedures" at all, as the other
    // rows show.
    const int codes[] = { 0, 1, 2, 3, 5, 99 };
    for (int i = 1; i <= 6; ++i)
        QTest::addRow("procedure %d", i) << ""
                                         << ""
                                         << ""
                                         << "" << 0 << 0 << i << ""
                                         << "" << false << QStringLiteral(R"({"Procedures":[%1]})").arg(codes[i - 1]);
    // The flag is sent only when checked; the rows with false expect no "MaxPriceNone" field.
    QTest::newRow("no price") << ""
                              << ""
                              << ""
                              << "" << 0 << 0 << 0 << ""
                              << "" << true << R"({"MaxPriceNone":true})";
    // Words split at spaces, but a quoted phrase stays together as one entry and loses its
    // quotation marks. Both the search words and the excluded words follow this rule.
    QTest::newRow("phrases") << "микротом \"расходные материалы\""
                             << "б/у \"в плохом состоянии\""
                             << ""
                             << "" << 0 << 0 << 0 << ""
                             << "" << false
                             << R"({"Text":["микротом","расходные материалы"],"Exclude":["б/у","в плохом состоянии"]})";
    // Without a closing quote there is no phrase: the text splits at the space and the quotation
    // mark stays part of the first word.
    QTest::newRow("unclosed quote") << "\"бумага офисная"
                                    << ""
                                    << ""
                                    << "" << 0 << 0 << 0 << ""
                                    << "" << false << R"({"Text":["\"бумага","офисная"]})";
    // Commas, semicolons and spaces all separate values, and runs such as "; " or " ," yield no
    // empty entries. The "x" shows that the values are passed on without checking that they look
    // like an INN.
    QTest::newRow("values split") << ""
                                  << ""
                                  << "7707083893; 7810755503 ,x"
                                  << "a,b c;d" << 0 << 0 << 0 << ""
                                  << "" << false
                                  << R"({"IncludeInns":["7707083893","7810755503","x"],"RegionIds":["a","b","c","d"]})";
    // Spaces inside a number are dropped and the fraction is cut off, so "3000000000,75" becomes
    // 3000000000. That value is above 2147483647, so a 32-bit integer could not hold it.
    QTest::newRow("prices plain space") << ""
                                        << ""
                                        << ""
                                        << "" << 0 << 0 << 0 << "1 500 000"
                                        << "3000000000,75" << false
                                        << R"({"MaxPriceFrom":1500000,"MaxPriceTo":3000000000})";
    // Prices copied from formatted text often carry no-break spaces. The escape takes exactly four
    // hex digits, so the literal reads as 1, a no-break space, 500, another no-break space and
    // 000.
    QTest::newRow("prices no-break space") << ""
                                           << ""
                                           << ""
                                           << "" << 0 << 0 << 0 << "1\u00A0500\u00A0000"
                                           << "" << false << R"({"MaxPriceFrom":1500000})";
}

void TestPurchaseSearchPage::filterRows()
{
    QFETCH(QString, keywords);
    QFETCH(QString, exclude);
    QFETCH(QString, inns);
    QFETCH(QString, regions);
    QFETCH(int, laws);
    QFETCH(int, statuses);
    QFETCH(int, procedure);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, no_price);
    QFETCH(QString, expected);
    PurchaseSearchModuleWidget page;
    // The search started by the constructor has to finish first, since the button is disabled
    // while one runs. It becomes sent[0] and the one clicked below becomes sent[1].
    QVERIFY(test::settle());
    page.le_keywords->setText(keywords);
    page.le_exclude->setText(exclude);
    page.le_include_inns->setText(inns);
    page.le_regions->setText(regions);
    // The masked bit converts to bool: for laws = 2 the first box gets 0 and is unchecked, the
    // second gets 2 and is checked.
    page.cb_law44->setChecked(laws & 1);
    page.cb_law223->setChecked(laws & 2);
    for (int i = 0; i < 5; ++i)
        page.status_boxes[i]->setChecked(statuses & (1 << i));
    page.cmb_procedure->setCurrentIndex(procedure);
    page.le_price_from->setText(from);
    page.le_price_to->setText(to);
    page.cb_no_price->setChecked(no_price);
    // Fixed dates make the publication range independent of the day of the run. filters_of()
    // removes them from the compared text, so they are checked separately below.
    page.de_publish_from->setDate(QDate(2026, 3, 1));
    page.de_publish_to->setDate(QDate(2026, 3, 31));

    page.btn_search->click();
    QVERIFY(test::settle());
    const auto sent = m_stand.searches();
    QCOMPARE(sent.size(), size_t(2));
    // The dump is compared as text, so a surplus field, a different order or a number written as a
    // string fails the row.
    QCOMPARE(QString::fromStdString(filters_of(sent[1]).dump()), expected);
    QCOMPARE(sent[1]["DateTimeFrom"], Json("2026-03-01T00:00:00"));
    QCOMPARE(sent[1]["DateTimeTo"], Json("2026-03-31T23:59:59"));
    QCOMPARE(sent[1]["PageNumber"], Json(1));
}

void TestPurchaseSearchPage::cardsAndSelection()
{
    // One purchase with every shown field filled and one empty object, so that the same test
    // covers the real texts and the fallback texts of a card.
    Json full = test::purchase(1, "Поставка бумаги");
    full["price"] = 1234567.89;
    full["winner"] = "ООО «Ромашка»";
    full["participants"] = 3;
    m_stand.set_purchases(Json::array({ full, Json::object() }));
    auto page = shown_page();
    QCOMPARE(page->cards().size(), 2);
    PurchaseResultCard *first = page->cards()[0];
    PurchaseResultCard *second = page->cards()[1];
    QCOMPARE(first->objectName(), QStringLiteral("purchaseCard"));
    QCOMPARE(first->styleSheet(), CARD_STYLE);
    QCOMPARE(first->title_label()->text(), QStringLiteral("Поставка бумаги"));
    QCOMPARE(first->title_label()->styleSheet(), QStringLiteral("font-weight:600;"));
    // The badges have no names of their own, so they are picked out by their corner radius.
    // findChildren() lists siblings in the order they were added, which makes this a check of the
    // badge order too.
    QStringList badges;
    for (const QLabel *label : first->findChildren<QLabel *>()) {
        if (label->styleSheet().contains(QLatin1String("border-radius:6px")))
            badges << label->text() + QLatin1Char('|') + label->styleSheet();
    }
    // The price badge cuts the fraction off instead of rounding: 1234567.89 shows as 1 234 567,
    // not 1 234 568.
    QCOMPARE(badges,
        (QStringList {
            QStringLiteral("44-ФЗ|background:#e0ecff;color:#2f5fd0;padding:2px 6px;border-radius:6px;font-size:11px;"),
            QStringLiteral("Электронный аукцион|background:#f2f4f7;color:#444444;padding:2px 6px;border-radius:6px;"
                           "font-size:11px;"),
            QStringLiteral(
                "Подача заявок|background:#e8f7ef;color:#1f7a4f;padding:2px 6px;border-radius:6px;font-size:11px;"),
            QStringLiteral(
                "1 234 567 ₽|background:#fff4e5;color:#a16207;padding:2px 6px;border-radius:6px;font-size:11px;"),
            QStringLiteral(
                "05.03.2026|background:#f5f5f5;color:#555555;padding:2px 6px;border-radius:6px;font-size:11px;") }));
    // A known winner is shown by name alone; the label "Победитель: -" appears only when there is
    // none, as the second card shows.
    QCOMPARE(first->info_label()->text(), QStringLiteral("Участников: 3\nООО «Ромашка»"));
    QCOMPARE(second->title_label()->text(), QStringLiteral("Без названия закупки"));
    QCOMPARE(second->info_label()->text(), QStringLiteral("Участников: 0\nПобедитель: -"));

    QTest::mouseClick(first, Qt::LeftButton);
    QVERIFY(first->is_selected());
    QCOMPARE(first->styleSheet(), CARD_SELECTED_STYLE);
    // Selecting a card must clear the previous selection, in the state as well as in the style
    // sheet.
    QTest::mouseClick(second, Qt::LeftButton);
    QVERIFY(second->is_selected());
    QVERIFY(!first->is_selected());
    QCOMPARE(first->styleSheet(), CARD_STYLE);

    // The card without an id asks nothing of the server.
    m_stand.stub.clear_requests();
    // Records each message box as "title|text" and answers it, so a modal box cannot hold up the
    // test. It has to exist before the action that may open one.
    test::BoxAnswerer boxes;
    QTest::mouseDClick(second, Qt::LeftButton);
    // Keeps the event loop turning until the box has been recorded. The following settle() then
    // gives a wrongly sent request time to arrive before the count is taken.
    QTRY_COMPARE(boxes.seen, QStringList { QStringLiteral("Карточка закупки|Не удалось определить ID закупки.") });
    QVERIFY(test::settle());
    QCOMPARE(m_stand.stub.requests().size(), size_t(0));
}

void TestPurchaseSearchPage::pagingWhileScrolling()
{
    auto page = shown_page();
    QCOMPARE(page->status_label->text(), QStringLiteral("Найдено: 120. Загружено: 50."));
    // Each trip to the end asks for one more page: 50 cards become 100, and the last page brings
    // the remaining 20.
    scroll_to_end(*page);
    QVERIFY(test::settle());
    QCOMPARE(page->cards().size(), 100);
    QCOMPARE(page->page_number(), 2);
    scroll_to_end(*page);
    QVERIFY(test::settle());
    QCOMPARE(page->cards().size(), 120);
    QCOMPARE(page->status_label->text(), QStringLiteral("Найдено: 120. Загружено: 120."));
    QVERIFY(!page->has_more());
    // With 120 of 120 loaded this scroll must stay without effect. The page list below proves it
    // by ending at 3.
    scroll_to_end(*page);
    QVERIFY(test::settle());
    std::vector<int> pages;
    for (const Json &body : m_stand.searches())
        pages.push_back(body["PageNumber"].get<int>());
    QCOMPARE(pages, (std::vector<int> { 1, 2, 3 }));
    // Every card once, in the server's order.
    QCOMPARE(page->cards().last()->data().title, QStringLiteral("Поставка бумаги офисной № 120"));
}

void TestPurchaseSearchPage::failedPageIsAskedAgain()
{
    auto page = shown_page();
    // Set after the first search, so it hits page 2. A script serves one request by default; after
    // that the stand answers normally again, which the second scroll relies on.
    m_stand.stub.script("POST", kSearch, CannedAnswer::json(500, Json::object()));
    test::BoxAnswerer boxes;
    scroll_to_end(*page);
    QVERIFY(test::settle());
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Поиск закупок|Ошибка сервера. Попробуйте позже.") });
    QCOMPARE(page->status_label->text(), QStringLiteral("Ошибка поиска"));
    QCOMPARE(page->cards().size(), 50);
    // A failure has to end the busy state, or neither the button nor the next scroll could start
    // another request.
    QVERIFY(page->btn_search->isEnabled());
    scroll_to_end(*page);
    QVERIFY(test::settle());
    QCOMPARE(page->cards().size(), 100);
    std::vector<int> pages;
    for (const Json &body : m_stand.searches())
        pages.push_back(body["PageNumber"].get<int>());
    // The page number advances only after a successful answer, so page 2 is asked for twice and no
    // purchases are skipped.
    QCOMPARE(pages, (std::vector<int> { 1, 2, 2 }));
}

void TestPurchaseSearchPage::furtherPagesKeepTheirFilters()
{
    // Sixty matching purchases need a second page of ten, and the ten others would appear in it if
    // the edited keyword were used.
    Json catalogue = Json::array();
    for (int i = 1; i <= 60; ++i)
        catalogue.push_back(test::purchase(i, "Микротом ротационный " + std::to_string(i)));
    for (int i = 61; i <= 70; ++i)
        catalogue.push_back(test::purchase(i, "Бумага " + std::to_string(i)));
    m_stand.set_purchases(catalogue);
    auto page = shown_page();
    page->le_keywords->setText(QStringLiteral("микротом"));
    page->btn_search->click();
    QVERIFY(test::settle());
    QCOMPARE(page->status_label->text(), QStringLiteral("Найдено: 60. Загружено: 50."));
    // Edited, but "Найти" not pressed: the next page still belongs to the first query.
    page->le_keywords->setText(QStringLiteral("бумага"));
    page->cb_law223->setChecked(false);
    scroll_to_end(*page);
    QVERIFY(test::settle());
    const auto sent = m_stand.searches();
    QCOMPARE(sent.size(), size_t(3));
    // The whole request is expected to repeat with only the page number changed. Assigning to an
    // existing key of an ordered_json keeps its position, so the dumps remain comparable.
    Json expected = sent[1];
    expected["PageNumber"] = 2;
    QCOMPARE(sent[2].dump(), expected.dump());
    QCOMPARE(page->cards().size(), 60);
    QVERIFY(page->cards().last()->data().title.startsWith(QStringLiteral("Микротом")));
}

void TestPurchaseSearchPage::nothingFound()
{
    // Must come before shown_page(), whose first search is the one that finds nothing.
    m_stand.set_purchases(Json::array());
    auto page = shown_page();
    QVERIFY(page->empty_label());
    QCOMPARE(page->empty_label()->text(), QStringLiteral("По вашему запросу ничего не найдено"));
    QCOMPARE(page->status_label->text(), QStringLiteral("Найдено: 0. Загружено: 0."));
    QVERIFY(!page->has_more());
    // A new search takes the label away again.
    m_stand.stub.script("POST", kSearch,
        CannedAnswer::json(200, Json { { "items", Json::array({ test::purchase(1, "x") }) }, { "total_count", 1 } }));
    // The scripted answer takes precedence over the empty catalogue, so this search brings one
    // card and the label has to give way to it.
    page->btn_search->click();
    QVERIFY(test::settle());
    QVERIFY(!page->empty_label());
    QCOMPARE(page->cards().size(), 1);
}

void TestPurchaseSearchPage::wrongShapes_data()
{
    // Each body is valid JSON with fields of the wrong type. The page is expected to show what it
    // can read and to fall back for the rest, without reporting an error.
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("cards");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("more");
    // An object where the list should be gives no cards, yet the total is still shown. There is
    // nothing more to load even though 0 is below 5, so scrolling does not keep asking.
    QTest::newRow("items not a list") << R"({"items":{"id":"1"},"total_count":5})" << 0 << "Найдено: 5. Загружено: 0."
                                      << false;
    // Digits in quotes are read as numbers, so 1 of 70 is loaded and more remain. The unreadable
    // number of participants does not cost the card.
    QTest::newRow("numbers as text")
        << R"({"items":[{"id":"1","participants":"двое"}],"page_number":"1","total_count":"70"})" << 1
        << "Найдено: 70. Загружено: 1." << true;
    // A total that is no number counts as 0. The card is still shown, and with 1 loaded against 0
    // found there is no next page.
    QTest::newRow("numbers as words") << R"({"items":[{"id":"1"}],"page_number":"первая","total_count":"много"})" << 1
                                      << "Найдено: 0. Загружено: 1." << false;
    // Null counts as absent, and the 7, though not an object, still gets a card with fallback
    // texts, hence two cards.
    QTest::newRow("nulls") << R"({"items":[{"id":"1"},7],"page_number":null,"total_count":null})" << 2
                           << "Найдено: 0. Загружено: 2." << false;
    // A negative total is raised to 0 before it is shown or compared.
    QTest::newRow("negative total") << R"({"items":[{"id":"1"}],"total_count":-4})" << 1 << "Найдено: 0. Загружено: 1."
                                    << false;
}

void TestPurchaseSearchPage::wrongShapes()
{
    QFETCH(QString, body);
    QFETCH(int, cards);
    QFETCH(QString, status);
    QFETCH(bool, more);
    // Sent as text so the body reaches the page exactly as written in the row, and set before the
    // page exists because its first search is the one under test.
    m_stand.stub.script("POST", kSearch, CannedAnswer::text(200, body.toStdString(), "application/json"));
    test::BoxAnswerer boxes;
    auto page = shown_page();
    QCOMPARE(page->cards().size(), cards);
    QCOMPARE(page->status_label->text(), status);
    QCOMPARE(page->has_more(), more);
    QCOMPARE(boxes.seen, QStringList());
    QVERIFY(page->btn_search->isEnabled());
}

void TestPurchaseSearchPage::pageNumbersStayInRange_data()
{
    QTest::addColumn<QString>("pageNumber"); // as the answer writes it
    QTest::addColumn<int>("next"); // the PageNumber of the request the scroll sends; 0: none is sent

    // 2147483646 + 1 is 2147483647, the largest 32-bit signed integer and still a number a request
    // can carry.
    QTest::newRow("one below the largest") << "2147483646" << 2147483647;
    // The next number would overflow, so has_more() turns false although only 50 of 120 are
    // loaded.
    QTest::newRow("the largest a request can name") << "2147483647" << 0;
    // Too large to be a page number, so the answer's value is ignored and the page asked for, 1,
    // counts instead; the next is 2. Zero and negative values below take the same route.
    QTest::newRow("beyond it: the page asked for") << "2147483648" << 2;
    QTest::newRow("far beyond it") << "9223372036854775807" << 2;
    QTest::newRow("zero: the page asked for") << "0" << 2;
    QTest::newRow("negative: the page asked for") << "-5" << 2;
}

// The next page is the one after the page the server says it delivered, and
// never a number a request cannot carry.
void TestPurchaseSearchPage::pageNumbersStayInRange()
{
    QFETCH(QString, pageNumber);
    QFETCH(int, next);
    // Fifty of 120 purchases leave more to load, so the page number alone decides whether a
    // further request is sent.
    Json items = Json::array();
    for (int i = 1; i <= 50; ++i)
        items.push_back(test::purchase(i, "Бумага " + std::to_string(i)));
    // The number is pasted into the body as text, so values beyond the range of int arrive just as
    // the row writes them.
    const std::string body
        = R"({"items":)" + items.dump() + R"(,"total_count":120,"page_number":)" + pageNumber.toStdString() + "}";
    m_stand.stub.script("POST", kSearch, CannedAnswer::text(200, body, "application/json"));
    auto page = shown_page();
    QCOMPARE(page->cards().size(), 50);
    QCOMPARE(page->has_more(), next != 0);
    scroll_to_end(*page);
    QVERIFY(test::settle());
    const auto sent = m_stand.searches();
    // Where no next page can be named, the scroll must send nothing, which leaves only the search
    // from construction.
    QCOMPARE(sent.size(), size_t(next != 0 ? 2 : 1));
    if (next != 0)
        QCOMPARE(sent[1]["PageNumber"], Json(next));
}

void TestPurchaseSearchPage::searchFailures_data()
{
    // The expected box is written as "title|text", the form BoxAnswerer records. Only the 429 rows
    // have a title of their own; the other failures share that of the search.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<QString>("box");
    QTest::newRow("429 with seconds") << 429 << R"({"detail":"slow down","retry_after":30})" << false
                                      << "Лимит запросов|Слишком много запросов. Retry-after: 30";
    // Without retry_after in the body the message shows a dash in place of the seconds.
    QTest::newRow("429 without") << 429 << R"({"detail":"slow down"})" << false
                                 << "Лимит запросов|Слишком много запросов. Retry-after: -";
    QTest::newRow("401") << 401 << R"({"detail":"invalid token"})" << false
                         << "Поиск закупок|Сессия истекла. Войдите снова.";
    QTest::newRow("5xx") << 502 << "{}" << false << "Поиск закупок|Ошибка сервера. Попробуйте позже.";
    // Status 200 is not enough: the body has to be an object, and the parser's own message is
    // passed on after the Russian prefix.
    QTest::newRow("not an object") << 200 << "[1,2]" << false
                                   << "Поиск закупок|Ошибка поиска: Unexpected purchase search response format";
    QTest::newRow("dropped") << 200 << "{}" << true
                             << "Поиск закупок|Не удалось подключиться к серверу. Проверьте интернет и доступность "
                                "сервера.";
}

void TestPurchaseSearchPage::searchFailures()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(bool, drop);
    QFETCH(QString, box);
    // The first search succeeds, so the scripted failure below meets a visible page that already
    // has results.
    auto page = shown_page();
    CannedAnswer answer = CannedAnswer::text(status, body.toStdString(), "application/json");
    answer.drop_connection = drop;
    // A script good for one use would be spent on the first attempt; the repeat would then get a
    // normal answer and the failure would never show.
    if (drop)
        answer.times = 0; // libcurl sends once more on a fresh connection when a reused one dies
    m_stand.stub.script("POST", kSearch, answer);
    test::BoxAnswerer boxes;
    page->btn_search->click();
    QVERIFY(test::settle());
    // Comparing the whole list also proves that the failure is reported once and not a second
    // time.
    QCOMPARE(boxes.seen, QStringList { box });
    QCOMPARE(page->status_label->text(), QStringLiteral("Ошибка поиска"));
    QVERIFY(page->btn_search->isEnabled());
    QVERIFY(!page->is_busy());
}

void TestPurchaseSearchPage::hiddenFailureShowsNoBox()
{
    // The page below is never shown. Its failure must stay in the status label, since a box would
    // pop up for something the user is not looking at.
    m_stand.stub.script("POST", kSearch, CannedAnswer::json(429, Json { { "retry_after", 5 } }));
    test::BoxAnswerer boxes;
    PurchaseSearchModuleWidget page;
    QVERIFY(test::settle());
    QCOMPARE(page.status_label->text(), QStringLiteral("Ошибка поиска"));
    QCOMPARE(boxes.seen, QStringList());
    QVERIFY(page.btn_search->isEnabled());
}

void TestPurchaseSearchPage::unreadablePriceSendsNothing()
{
    auto page = shown_page();
    // Forgets the search from construction, so the count of 0 below covers the click alone.
    m_stand.stub.clear_requests();
    // Begins like a number but does not parse as a whole. The message names the field and repeats
    // the text as typed.
    page->le_price_from->setText(QStringLiteral("1e"));
    test::BoxAnswerer boxes;
    page->btn_search->click();
    QVERIFY(test::settle());
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Поиск закупок|Цена «от» указана неверно: 1e") });
    QCOMPARE(m_stand.searches().size(), size_t(0));
    QVERIFY(page->btn_search->isEnabled());
    QVERIFY(!page->is_busy());
    QCOMPARE(page->cards().size(), 50); // the earlier results stay
}

void TestPurchaseSearchPage::resetWhileSearching()
{
    CannedAnswer slow = CannedAnswer::json(200,
        Json { { "items", Json::array({ test::purchase(1, "Устаревший ответ") }) }, { "total_count", 1 },
            { "page_number", 1 } });
    // The delay leaves time to press reset while the first answer is still under way.
    slow.delay_ms = 800;
    m_stand.stub.script("POST", kSearch, slow);
    PurchaseSearchModuleWidget page;
    // Waits until the stand has received the request. Resetting earlier would not test the case of
    // a search that is already running.
    QTRY_COMPARE(m_stand.searches().size(), size_t(1));
    page.le_keywords->setText(QStringLiteral("бумага"));
    page.btn_reset->click();
    // The fields are cleared at once; only the new search has to wait for the running one.
    QCOMPARE(page.le_keywords->text(), QString());
    QCOMPARE(m_stand.searches().size(), size_t(1)); // not while one runs
    QVERIFY(test::settle());
    const auto sent = m_stand.searches();
    // The search put off by the reset starts by itself once the old one has ended, with the
    // default filters and so without "Text".
    QCOMPARE(sent.size(), size_t(2));
    QVERIFY(!sent[1].contains("Text"));
    QCOMPARE(page.cards().size(), 50);
    // The late first answer must not leave its card behind, nor its total of 1 in the status label
    // checked below.
    for (PurchaseResultCard *card : page.cards())
        QVERIFY(card->data().title != QStringLiteral("Устаревший ответ"));
    QCOMPARE(page.status_label->text(), QStringLiteral("Найдено: 120. Загружено: 50."));
}

void TestPurchaseSearchPage::resetRestoresDefaults()
{
    PurchaseSearchModuleWidget page;
    QVERIFY(test::settle());
    // Every filter is moved away from its default first, so one that the reset forgot would show
    // up in the request or in the widget checks below.
    for (QLineEdit *edit : { page.le_keywords, page.le_exclude, page.le_include_inns, page.le_exclude_inns,
             page.le_price_from, page.le_price_to, page.le_regions })
        edit->setText(QStringLiteral("1"));
    page.cb_no_price->setChecked(true);
    page.cb_law44->setChecked(false);
    for (QCheckBox *box : page.status_boxes)
        box->setChecked(!box->isChecked());
    page.cmb_procedure->setCurrentIndex(3);
    page.de_publish_from->setDate(QDate(2020, 1, 1));
    page.de_deadline_to->setDate(QDate(2020, 1, 1));
    page.btn_reset->click();
    QVERIFY(test::settle());
    // Only the default laws and statuses may remain. The dates are missing from this text because
    // filters_of() drops them, so they are read from the widgets next.
    QCOMPARE(filters_of(m_stand.searches().back()).dump(),
        Json({ { "Laws", { 1, 2 } }, { "PurchaseStatuses", { 1, 2 } } }).dump());
    QCOMPARE(page.de_publish_from->date(), QDate::currentDate().addDays(-30));
    QCOMPARE(page.de_deadline_to->date(), QDate::currentDate().addDays(90));
    QCOMPARE(page.cmb_procedure->currentText(), QStringLiteral("Любой"));
    QVERIFY(!page.cb_no_price->isChecked());
    QCOMPARE(page.btn_reset->toolTip(), QStringLiteral("Сбросить фильтры"));
    QCOMPARE(page.btn_reset->size(), QSize(24, 24));
    // The button has no caption, so its tooltip is what tells the user its purpose.
    QCOMPARE(page.btn_reset->text(), QString());
}

void TestPurchaseSearchPage::cardFailures_data()
{
    QTest::addColumn<int>("details_status");
    QTest::addColumn<QString>("details_body");
    // A non-zero value is the answer scripted for the older path. Only a 404 from the details path
    // leads there; with any other failure the older path must stay untouched.
    QTest::addColumn<int>("old_status"); // 0: the older path is not asked
    QTest::addColumn<QString>("box");
    QTest::newRow("404 on both paths") << 404 << R"({"detail":"Not Found"})" << 404 << "Карточка закупки не найдена.";
    QTest::newRow("429 with seconds") << 429 << R"({"retry_after":7})" << 0
                                      << "Слишком много запросов к карточке закупки. Повторите через 7 сек.";
    QTest::newRow("429 without") << 429 << "{}" << 0 << "Слишком много запросов к карточке закупки. Повторите позже.";
    QTest::newRow("401") << 401 << R"({"detail":"token revoked"})" << 0 << "Сессия истекла. Войдите снова.";
    QTest::newRow("403") << 403 << "{}" << 0 << "Сессия истекла. Войдите снова.";
    // A detail written in Russian is shown to the user as it is, while the next row's "boom" is
    // replaced by the general message.
    QTest::newRow("russian detail") << 500 << R"({"detail":"Сервис карточек недоступен"})" << 0
                                    << "Сервис карточек недоступен";
    QTest::newRow("other detail") << 500 << R"({"detail":"boom"})" << 0
                                  << "Не удалось открыть карточку закупки. Попробуйте позже.";
    QTest::newRow("not an object") << 200 << "[]" << 0 << "Не удалось открыть карточку закупки. Попробуйте позже.";
}

void TestPurchaseSearchPage::cardFailures()
{
    QFETCH(int, details_status);
    QFETCH(QString, details_body);
    QFETCH(int, old_status);
    QFETCH(QString, box);
    auto page = shown_page();
    // value() gives a null pointer for an empty list where operator[] would be out of bounds, so a
    // page without cards fails at the check below instead of crashing.
    PurchaseResultCard *card = page->cards().value(0);
    QVERIFY(card);
    const std::string id = card->data().id.toStdString();
    m_stand.stub.script("GET", "/api/v1/purchase-search/details",
        CannedAnswer::text(details_status, details_body.toStdString(), "application/json"));
    if (old_status)
        m_stand.stub.script("GET", "/api/v1/purchase-search/" + id, CannedAnswer::json(old_status, Json::object()));
    // Clears the record of requests but leaves the scripts just set in place, so the count for the
    // older path starts from zero.
    m_stand.stub.clear_requests();
    test::BoxAnswerer boxes;
    QTest::mouseDClick(card, Qt::LeftButton);
    // Read right after the double click, before any answer: the loading text is set synchronously.
    QCOMPARE(page->status_label->text(), QStringLiteral("Загрузка карточки закупки..."));
    QVERIFY(test::settle());
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Карточка закупки|") + box });
    QCOMPARE(m_stand.stub.requests_to("/api/v1/purchase-search/" + id).size(), size_t(old_status ? 1 : 0));
    // A failed card must not leave the loading text standing; the summary of the search comes
    // back.
    QCOMPARE(page->status_label->text(), QStringLiteral("Найдено: 120. Загружено: 50."));
}

void TestPurchaseSearchPage::cardFallbackOpensTheDialog()
{
    auto page = shown_page();
    PurchaseResultCard *card = page->cards().value(2);
    const std::string id = card->data().id.toStdString();
    // Only the details path is scripted to fail. The older path is left to the stand, which
    // answers it with the purchase itself.
    m_stand.stub.script("GET", "/api/v1/purchase-search/details", CannedAnswer::json(404, Json::object()));
    test::BoxAnswerer boxes;
    QStringList dialogs;
    // Called for modal windows that are not message boxes. The dialog has to be closed here, since
    // nobody else would and the test would be left with it open.
    boxes.on_other_modal = [&](QWidget &modal) {
        auto *title = modal.findChild<QLabel *>();
        dialogs << modal.windowTitle() + QLatin1Char('|') + (title ? title->text() : QString());
        modal.close();
    };
    QTest::mouseDClick(card, Qt::LeftButton);
    QVERIFY(test::settle());
    QTRY_COMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs[0], QStringLiteral("Карточка закупки|") + card->data().title);
    // The first 404 is only a step on the way to the older path and must not be reported to the
    // user.
    QCOMPARE(boxes.seen, QStringList());
    QCOMPARE(m_stand.stub.requests_to("/api/v1/purchase-search/" + id).size(), size_t(1));
}

void TestPurchaseSearchPage::lateCardAfterThePageIsGone()
{
    auto page = shown_page();
    CannedAnswer slow = CannedAnswer::json(200, test::purchase(1, "Поздняя карточка"));
    // Keeps the answer back until the page has been destroyed.
    slow.delay_ms = 400;
    m_stand.stub.script("GET", "/api/v1/purchase-search/details", slow);
    test::BoxAnswerer boxes;
    int dialogs = 0;
    boxes.on_other_modal = [&](QWidget &modal) {
        ++dialogs;
        modal.close();
    };
    QTest::mouseDClick(page->cards().value(0), Qt::LeftButton);
    // Destroys the page while its request is under way. The late answer must then open neither a
    // dialog nor a box, and must not touch the deleted widgets.
    page.reset();
    QVERIFY(test::settle());
    // A little extra time for anything queued by the answer, so a dialog opened late would still
    // be counted.
    QTest::qWait(100);
    QCOMPARE(dialogs, 0);
    QCOMPARE(boxes.seen, QStringList());
}

void TestPurchaseSearchPage::foldingThePanel()
{
    auto page = shown_page();
    QCOMPARE(page->splitter->handleWidth(), 6);
    // Index 1 of the splitter is the filter side and index 0 the results.
    QCOMPARE(page->splitter->sizes().value(1), 320);
    QCOMPARE(page->filter_panel->minimumWidth(), 260);
    QCOMPARE(page->btn_fold->text(), QStringLiteral("⟨"));
    QCOMPARE(page->btn_fold->width(), 22);

    page->btn_fold->click();
    QVERIFY(page->is_folded());
    QVERIFY(!page->filter_panel->isVisible());
    QCOMPARE(page->btn_fold->text(), QStringLiteral("⟩"));
    // Folded, this side shrinks to a strip just wide enough for the 22 pixel button; unfolding
    // below has to restore the earlier 320.
    QCOMPARE(page->splitter->sizes().value(1), 26);
    page->btn_fold->click();
    QCOMPARE(page->btn_fold->text(), QStringLiteral("⟨"));
    QVERIFY(page->filter_panel->isVisible());
    QCOMPARE(page->splitter->sizes().value(1), 320);

    // Dragging past the share is set back to it, and the width is remembered.
    page->splitter->setSizes({ 200, 900 });
    // QSplitter emits this signal only when the user drags the handle, not for setSizes(), so the
    // test emits it to start the correction.
    Q_EMIT page->splitter->splitterMoved(200, 1);
    const QList<int> sizes = page->splitter->sizes();
    // Computed from the sizes in effect, because setSizes() spreads its values over the real
    // width. Moving the handle does not change their sum, so it may be taken after the correction.
    const int cap = int((sizes.value(0) + sizes.value(1)) * PurchaseSearchModuleWidget::PANEL_MAX_SHARE);
    QCOMPARE(sizes.value(1), cap);
    QCOMPARE(page->remembered_panel_width(), cap);

    // Opening in a narrower window caps the remembered width again.
    page->btn_fold->click();
    page->resize(700, 700);
    // Lets the resize reach the layout before unfolding reads the splitter's width.
    QCoreApplication::processEvents();
    page->btn_fold->click();
    // A splitter 700 pixels wide would allow 385 here, and the extra 1 absorbs rounding. The lower
    // bound below is the panel's minimum width, which the cap must not undercut.
    QVERIFY(page->splitter->sizes().value(1) <= int(page->splitter->width() * 0.55) + 1);
    QVERIFY(page->splitter->sizes().value(1) >= 260);
}

void TestPurchaseSearchPage::localEdition()
{
    // The counterpart of the check in init(): that one lets this test through in both editions, so
    // it has to skip itself in the server edition.
    if (get_edition() != Edition::SINGLE)
        QSKIP("run with VY_EDITION=single");
    m_stand.stub.clear_requests();
    test::BoxAnswerer boxes;
    PurchaseSearchModuleWidget page;
    QVERIFY(test::settle());
    QCOMPARE(page.status_label->text(), QStringLiteral("Ошибка поиска"));
    QCOMPARE(boxes.seen, QStringList());
    // The search is refused before anything goes out, and as the page is still hidden the refusal
    // shows in the status label only.
    QCOMPARE(m_stand.stub.requests().size(), size_t(0));
    // Shown, a search says why in a box, in Russian as every refused function does.
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.btn_search->click();
    QVERIFY(test::settle());
    // The list was empty until the click, so this one entry is the answer to the visible search.
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Недоступно|Функция доступна только в Multi версии") });
    QCOMPARE(page.status_label->text(), QStringLiteral("Ошибка поиска"));
    QVERIFY(page.btn_search->isEnabled());
}

// Supplies main() with the application object and runs the slots. The .moc include has to follow
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same translation
// unit.
QTEST_MAIN(TestPurchaseSearchPage)
#include "tst_purchase_search_page.moc"
