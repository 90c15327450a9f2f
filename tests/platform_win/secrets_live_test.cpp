// The secret store as the service uses it on Windows: through platform
// dispatch to the DPAPI store, with the state folder in a temporary place.
// Windows only.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "scoped_env.h"
#include "utils/config.h"
#include "utils/errors.h"
#include "utils/secrets.h"

namespace fs = std::filesystem;
namespace secrets = quillmarsh::secrets;
using quillmarsh::testing_win::ScopedVar;

namespace {

TEST(SecretsOnWindows, TheDeviceCredentialLivesSealedInTheStateFolder) {
    const fs::path state =
        fs::temp_directory_path() / ("qm-secrets-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(state);
    ScopedVar state_dir(quillmarsh::config::STATE_DIR_ENV, state.string());
    ScopedVar from_env(secrets::env_var_for(secrets::DEVICE_TOKEN), std::nullopt);

    EXPECT_TRUE(secrets::store_available());
    EXPECT_TRUE(secrets::strict_store_available());
    EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN, false), std::nullopt);
    EXPECT_THROW(secrets::get_secret(secrets::DEVICE_TOKEN), quillmarsh::SecretUnavailable);

    const std::string token = "dt-windows-9d41e7c0";
    secrets::set_secret(secrets::DEVICE_TOKEN, token);
    EXPECT_EQ(secrets::get_secret(secrets::DEVICE_TOKEN), token);
    // In the state folder, and nowhere in clear.
    const fs::path blob = state / "credentials" / "quillmarsh-agent.device_token.dpapi";
    ASSERT_TRUE(fs::exists(blob));
    std::string sealed;
    {
        // Closed again before the delete: Windows does not remove an open file.
        std::ifstream in(blob, std::ios::binary);
        sealed.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(sealed.find(token), std::string::npos);

    EXPECT_THROW(secrets::set_secret(secrets::DEVICE_TOKEN, ""), quillmarsh::SecretUnavailable);
    EXPECT_TRUE(secrets::delete_secret(secrets::DEVICE_TOKEN));
    EXPECT_FALSE(secrets::delete_secret(secrets::DEVICE_TOKEN));
    std::error_code ec;
    fs::remove_all(state, ec);
}

}  // namespace
