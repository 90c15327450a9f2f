// A controller's surroundings for tests against the broker stand-in over real
// TLS with its pin and the real credential store (systemd-creds, root only):
// every folder in a temporary one, no credential or session taken from the
// environment, logs at debug in the sandbox.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "agent_controller.h"
#include "broker_standin/standin_process.h"
#include "support/test_support.h"
#include "utils/log_router.h"

namespace quillmarsh::testing {

class StandinControllerTest : public ::testing::Test {
  protected:
    // Derived fixtures call this first and return when IsSkipped().
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the credential store (systemd-creds) needs root";
        log_router::reset_for_tests();
        log_router::configure(dir / "log", log_router::Level::Debug);
    }
    void TearDown() override {
        controller.reset();
        log_router::reset_for_tests();
    }
    // Starts the stand-in and points the configuration at it, pinned to its key.
    void start_standin(StandinOptions options) {
        standin = std::make_unique<StandinProcess>(std::move(options));
        std::filesystem::create_directories(dir / "etc");
        write_text(dir / "etc" / "base.json", Json{{"broker_url", standin->url()},
                                                   {"pinned_broker_spki", standin->pin()},
                                                   {"verify_tls", false}}
                                                  .dump());
    }
    // Every service log written so far, in one text.
    std::string logs() {
        log_router::flush_all();
        std::string all;
        for (auto& name : list_names(dir / "log")) all += read_text(dir / "log" / name);
        return all;
    }

    TempDir dir;
    ScopedEnv config_env{"QUILLMARSH_AGENT_CONFIG_DIR", (dir / "etc").string()};
    ScopedEnv state_env{"QUILLMARSH_AGENT_STATE_DIR", (dir / "state").string()};
    ScopedEnv url_env{"QUILLMARSH_AGENT_BROKER_URL", std::nullopt};
    ScopedEnv token_env{"QUILLMARSH_AGENT_DEVICE_TOKEN", std::nullopt};
    ScopedEnv key_env{"QUILLMARSH_AGENT_WG_PRIVATE_KEY", std::nullopt};
    ScopedEnv session_env{"QUILLMARSH_AGENT_LOGIN_SESSION_TOKEN", std::nullopt};
    ScopedEnv bus_env{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    std::unique_ptr<StandinProcess> standin;
    std::shared_ptr<service::AgentController> controller;
};

}  // namespace quillmarsh::testing
