#include "ui/deferred_page_stack.h"

#include "log/log.h"

#include <QStackedWidget>
#include <QTimer>
#include <exception>
#include <utility>

namespace vy {

DeferredPageStack::DeferredPageStack(QStackedWidget *stack)
    : m_stack(stack)
{
}

DeferredPageStack::~DeferredPageStack() = default;

int DeferredPageStack::add_built(QWidget *page)
{
    m_slots.push_back(Slot { .page = page, .stand_in = nullptr, .build = {} });
    return m_stack->addWidget(page);
}

int DeferredPageStack::add_deferred(Builder build)
{
    auto *stand_in = new QWidget(m_stack);
    stand_in->setObjectName(QStringLiteral("pageStandIn"));
    m_slots.push_back(Slot { .page = nullptr, .stand_in = stand_in, .build = std::move(build) });
    return m_stack->addWidget(stand_in);
}

// The pointer holds only until m_slots grows, which is why page() looks the slot up again after a
// build.
DeferredPageStack::Slot *DeferredPageStack::slot_at(int index)
{
    if (index < 0 || std::size_t(index) >= m_slots.size())
        return nullptr;
    return &m_slots[std::size_t(index)];
}

QWidget *DeferredPageStack::built_page(int index) const
{
    if (index < 0 || std::size_t(index) >= m_slots.size())
        return nullptr;
    return m_slots[std::size_t(index)].page;
}

QWidget *DeferredPageStack::page(int index)
{
    Slot *slot = slot_at(index);
    if (!slot)
        return nullptr;
    if (slot->page || !slot->build || m_stopped || !m_stack)
        return slot->page;

    // One attempt: a page asked for again while it is built gets null.
    const Builder build = std::exchange(slot->build, {});
    QWidget *page = nullptr;
    try {
        page = build();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to build page {}: {}", index, e.what());
    }
    if (!page)
        return nullptr;
    // The builder may have added pages, which moved the slots.
    slot = slot_at(index);
    slot->page = page;

    // The page takes its stand-in's place (and its showing, should the stand-in be shown).
    QWidget *stand_in = slot->stand_in;
    // Read before the swap, because removing the current widget makes the stack choose another
    // one.
    const bool shown = stand_in && m_stack->currentWidget() == stand_in;
    m_stack->insertWidget(stand_in ? m_stack->indexOf(stand_in) : index, page);
    if (shown)
        m_stack->setCurrentWidget(page);
    if (stand_in) {
        m_stack->removeWidget(stand_in);
        // removeWidget() only takes the widget out of the layout and does not delete it.
        delete stand_in;
    }
    return page;
}

void DeferredPageStack::build_rest_in_turn()
{
    // The zero timeout lets the event loop run between two pages; `this` as context drops the call
    // if the stack object is gone.
    QTimer::singleShot(0, this, [this] { build_next_in_turn(); });
}

void DeferredPageStack::build_next_in_turn()
{
    if (m_stopped)
        return;
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        // A builder that failed is already empty, so its slot is passed over here.
        if (m_slots[i].page || !m_slots[i].build)
            continue;
        page(int(i));
        build_rest_in_turn();
        return;
    }
}

} // namespace vy
