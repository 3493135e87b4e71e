#pragma once

// A window's page stack whose pages may be built after the window is shown.
// Each page keeps its index from the start: until its page is built an empty
// stand-in holds the place, and the page takes the stand-in's place once it
// is built, on first need or in turn after the first frame.

#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

class QStackedWidget;
class QWidget;

namespace vy {

class DeferredPageStack : public QObject {
    Q_OBJECT

public:
    // Gives the built page, or null when there is none.
    using Builder = std::function<QWidget *()>;

    explicit DeferredPageStack(QStackedWidget *stack);
    ~DeferredPageStack() override;

    // Appends a page built already; gives its index.
    int add_built(QWidget *page);
    // Appends a page that `build` makes on first need; gives its index.
    int add_deferred(Builder build);

    // The page at the index, built now when it was not. Null for an index the
    // stack does not hold, for a page whose builder gave none or failed (a
    // builder runs once; its stand-in stays), for a page asked for again while
    // it is being built, and for one not built once building has stopped.
    QWidget *page(int index);
    // The page at the index when it is built, else null; never builds.
    QWidget *built_page(int index) const;
    // Builds the pages still missing, one per event, in the stack's order.
    void build_rest_in_turn();
    // Nothing is built from now on: the window shuts down or goes away.
    void stop_building() { m_stopped = true; }

private:
    struct Slot {
        QPointer<QWidget> page;
        QPointer<QWidget> stand_in;
        Builder build; // empty once tried
    };

    Slot *slot_at(int index);
    void build_next_in_turn();

    QPointer<QStackedWidget> m_stack;
    std::vector<Slot> m_slots; // by stack index
    bool m_stopped = false;
};

} // namespace vy
