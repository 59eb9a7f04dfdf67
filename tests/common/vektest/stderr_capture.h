// Everything written to the process's standard error while the object lives, kept in a file
// instead of reaching the terminal.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <vektest/files.h>
#include <vektest/temp_dir.h>
#include <cstdio>
#include <string>

namespace vektest {

class StandardErrorCapture {
public:
    StandardErrorCapture() {
        std::fflush(stderr);
        saved = dup(STDERR_FILENO);
        const int file = open((dir.path / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    ~StandardErrorCapture() {
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    std::string text() const {
        std::fflush(stderr);
        return readText(dir.path / "stderr");
    }

private:
    TempDir dir{"vek-stderr"};
    int saved = -1;
};

}  // namespace vektest
