// The update log (quillmarsh.misc.update goes to misc.log) captured for one test.
#pragma once

#include <string>

#include "support/test_support.h"
#include "utils/log_router.h"

namespace quillmarsh::update::testing {

// Sends log output to its own temporary directory from construction to destruction, so a test
// declares it before running the code whose lines it counts.
class UpdateLog {
  public:
    UpdateLog() {
        log_router::reset_for_tests();
        log_router::configure(dir_.path(), log_router::Level::Debug);
    }
    // The body runs before dir_ is destroyed, so the router lets go while the directory still
    // exists.
    ~UpdateLog() { log_router::reset_for_tests(); }
    UpdateLog(const UpdateLog&) = delete;
    UpdateLog& operator=(const UpdateLog&) = delete;

    std::string text() {
        // Flushed first, so that lines logged just before the call are in the file.
        log_router::flush_all();
        return quillmarsh::testing::read_text(dir_ / "misc.log");
    }
    int count(const std::string& needle) {
        const std::string all = text();
        int n = 0;
        for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1))
            ++n;
        return n;
    }

  private:
    quillmarsh::testing::TempDir dir_;
};

}  // namespace quillmarsh::update::testing
