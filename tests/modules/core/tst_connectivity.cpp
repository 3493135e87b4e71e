/*
 * Checks that the connectivity manager signals a change of state once, however often the same
 * state is set, and that its offline-notice flag outlives a return online. The first test uses the
 * shared instance, expects to find it online and leaves it online; the second builds a manager of
 * its own.
 */
#include "modules/core/connectivity.h"

#include <QSignalSpy>
#include <QtTest>

class TestConnectivity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void changesAreAnnouncedOnce();
    void offlineNoticeFlagSticks();
};

void TestConnectivity::changesAreAnnouncedOnce()
{
    vy::ConnectivityManager &manager = vy::get_connectivity_manager();
    QCOMPARE(&manager, &vy::get_connectivity_manager());
    QCOMPARE(manager.state(), vy::ConnectivityState::ONLINE);
    QVERIFY(manager.is_online());

    QSignalSpy spy(&manager, &vy::ConnectivityManager::state_changed);
    manager.mark_offline();
    manager.mark_offline();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("offline"));
    QVERIFY(!manager.is_online());

    // Only the first mark_offline and this call change the state, so mark_online after it adds no
    // third signal.
    manager.set_state(vy::ConnectivityState::ONLINE);
    manager.mark_online();
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("online"));
}

void TestConnectivity::offlineNoticeFlagSticks()
{
    vy::ConnectivityManager manager;
    QVERIFY(!manager.offline_notice_was_shown());
    manager.mark_offline_notice_shown();
    manager.mark_online();
    QVERIFY(manager.offline_notice_was_shown());
}

QTEST_GUILESS_MAIN(TestConnectivity)
#include "tst_connectivity.moc"
