#pragma once

// A secret store for tests that keeps entries in memory and can be switched
// to behave like an unreachable or a refusing credential store, or one that
// reads back something other than what was written.

#include "modules/core/secure_store.h"

#include <QHash>
#include <QStringList>
#include <mutex>

namespace vy::test {

class FakeSecretStore final : public SecretStore {
public:
    enum class Mode { Working, Unreachable, Refusing, Mismatching };

    explicit FakeSecretStore(Mode mode = Mode::Working)
        : m_mode(mode)
    {
    }

    void set_mode(Mode mode)
    {
        std::lock_guard lock(m_mutex);
        m_mode = mode;
    }

    SecretResult read(const QString &key) override
    {
        std::lock_guard lock(m_mutex);
        m_calls << QStringLiteral("read ") + key;
        if (auto failure = failure_locked())
            return *failure;
        const auto it = m_entries.constFind(key);
        if (it == m_entries.cend())
            return SecretResult::not_found();
        return SecretResult::done(m_mode == Mode::Mismatching ? *it + QStringLiteral("-other") : *it);
    }

    SecretResult write(const QString &key, const QString &value) override
    {
        std::lock_guard lock(m_mutex);
        m_calls << QStringLiteral("write ") + key;
        if (auto failure = failure_locked())
            return *failure;
        m_entries.insert(key, value);
        return SecretResult::done();
    }

    SecretResult remove(const QString &key) override
    {
        std::lock_guard lock(m_mutex);
        m_calls << QStringLiteral("remove ") + key;
        if (auto failure = failure_locked())
            return *failure;
        m_entries.remove(key);
        return SecretResult::done();
    }

    // What the store holds, whatever the mode.
    QHash<QString, QString> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    void put(const QString &key, const QString &value)
    {
        std::lock_guard lock(m_mutex);
        m_entries.insert(key, value);
    }
    // Every call as "read KEY", "write KEY" or "remove KEY", in order.
    QStringList calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::optional<SecretResult> failure_locked() const
    {
        switch (m_mode) {
        case Mode::Unreachable:
            return SecretResult::unavailable(QStringLiteral("NoBackendAvailable: no credential store here"));
        case Mode::Refusing:
            return SecretResult::refused(QStringLiteral("AccessDenied: the store said no"));
        case Mode::Working:
        case Mode::Mismatching:
            break;
        }
        return std::nullopt;
    }

    mutable std::mutex m_mutex;
    Mode m_mode;
    QHash<QString, QString> m_entries;
    QStringList m_calls;
};

} // namespace vy::test
