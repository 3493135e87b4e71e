#pragma once

// What differs between the editions for online features: the server edition
// hands out the backend client, the session manager and the connectivity
// state; the local edition refuses the online features with
// FeatureUnavailableInSingle.

#include <QString>

#include <memory>

namespace vy {

class AuthManager;
class BackendClient;

class EditionServices {
public:
    virtual ~EditionServices() = default;

    virtual std::unique_ptr<BackendClient> get_backend_client() = 0;
    virtual AuthManager &get_auth_manager() = 0;
    virtual bool check_connectivity() = 0;
    // Returns when the feature may run; else raises FeatureUnavailableInSingle.
    virtual void require_online_feature(const QString &feature_name) = 0;
};

// The server edition: a new client, the process-wide session manager, the
// connectivity manager's state; every feature is allowed.
class MultiEditionServices final : public EditionServices {
public:
    std::unique_ptr<BackendClient> get_backend_client() override;
    AuthManager &get_auth_manager() override;
    bool check_connectivity() override;
    void require_online_feature(const QString &feature_name) override;
};

// The local edition: never online, and the backend client and session manager
// are refused ("backend_client", "auth_manager").
class SingleEditionServices final : public EditionServices {
public:
    std::unique_ptr<BackendClient> get_backend_client() override;
    AuthManager &get_auth_manager() override;
    bool check_connectivity() override;
    void require_online_feature(const QString &feature_name) override;
};

// A fresh, stateless service set of the running edition.
std::unique_ptr<EditionServices> get_edition_services();

// Makes get_backend_client() hand out the session manager's client, reached
// through the edition's service set. Called once at start-up (explicitly: a
// static initialiser would be dropped when nothing else pulls its object in).
void install_backend_client_provider();

} // namespace vy
