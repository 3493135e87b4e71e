/*
 * Picks the service set for the running edition and implements both variants. The multi edition
 * forwards to the process-wide managers and builds a new backend client, whereas the single
 * edition's two getters go through require_online_feature, which throws. Once the provider is
 * installed, backend clients are reached through the session manager.
 */
#include "modules/core/edition_services.h"

#include "platform/edition.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_config.h"
#include "modules/core/connectivity.h"

namespace vy {

std::unique_ptr<BackendClient> MultiEditionServices::get_backend_client()
{
    return std::make_unique<BackendClient>(std::nullopt, std::nullopt, std::nullopt, developer_ca_bundle_path());
}

AuthManager &MultiEditionServices::get_auth_manager()
{
    return vy::get_auth_manager();
}

bool MultiEditionServices::check_connectivity()
{
    return get_connectivity_manager().is_online();
}

void MultiEditionServices::require_online_feature(const QString &)
{
}

std::unique_ptr<BackendClient> SingleEditionServices::get_backend_client()
{
    // Throws in this edition, so the return below is not reached.
    require_online_feature(QStringLiteral("backend_client"));
    return nullptr;
}

AuthManager &SingleEditionServices::get_auth_manager()
{
    require_online_feature(QStringLiteral("auth_manager"));
    throw FeatureUnavailableInSingle(QStringLiteral("auth_manager")); // not reached
}

bool SingleEditionServices::check_connectivity()
{
    return false;
}

void SingleEditionServices::require_online_feature(const QString &feature_name)
{
    throw FeatureUnavailableInSingle(feature_name);
}

std::unique_ptr<EditionServices> get_edition_services()
{
    if (get_edition() == Edition::SINGLE)
        return std::make_unique<SingleEditionServices>();
    return std::make_unique<MultiEditionServices>();
}

void install_backend_client_provider()
{
    // The edition is looked up at each call, and the service set is only a temporary on the way to
    // the session manager. In the single edition the call throws.
    set_backend_client_provider([] { return get_edition_services()->get_auth_manager().backend_client(); });
}

} // namespace vy
