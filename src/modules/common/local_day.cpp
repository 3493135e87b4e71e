/*
 * Answers from the cached day while the current time lies within its bounds.
 */
#include "modules/common/local_day.h"

#include <QDateTime>

namespace vy {

QDate LocalDayClock::today()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_day.isValid() && now >= m_day_start_ms && now < m_day_end_ms)
        return m_day;
    m_day = QDateTime::fromMSecsSinceEpoch(now).date();
    m_day_start_ms = m_day.startOfDay().toMSecsSinceEpoch();
    // Taken from the next day's own start, because a clock change can make a day longer or shorter
    // than 24 hours.
    m_day_end_ms = m_day.addDays(1).startOfDay().toMSecsSinceEpoch();
    return m_day;
}

} // namespace vy
