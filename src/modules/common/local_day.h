#pragma once

// The local calendar date for code that asks for it very often (per painted
// cell, per sort comparison). QDate::currentDate() reads the time-zone data
// on every call; this clock looks the date up again only once the wall clock
// has left the local day it found last, so midnight and a clock set back are
// still noticed at the next call. One instance per thread (no locking).

#include <QDate>
#include <QtGlobal>

namespace vy {

class LocalDayClock {
public:
    QDate today();

private:
    QDate m_day;
    qint64 m_day_start_ms = 0; // epoch milliseconds of the day's first moment
    qint64 m_day_end_ms = 0; // and of the next day's
};

} // namespace vy
