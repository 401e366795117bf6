#pragma once
// Another process holding a file open for reading, without delete sharing,
// as a virus scanner does, until release() or the end of the holder: a copy
// of the Launcher.exe stand-in started with --stand-in-hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/std_filesystem.h"
#include "support/launcher_folder.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

struct Holder {
    explicit Holder(const std::filesystem::path& file) : stop(scratch.path / "stop") {
        copyStandIn(scratch.path / "holder.exe");
        writeAllBytes(stop, {});
        EXPECT_TRUE(platform::startProcess(platform::widePath(scratch.path / "holder.exe"),
                                           {L"--stand-in-hold", platform::widePath(file), platform::widePath(stop)},
                                           platform::widePath(scratch.path)));
        // The holder may still be closing the marker when it appears.
        const std::filesystem::path held = file.string() + ".held";
        EXPECT_TRUE(waitFor(
            [&] {
                std::error_code ec;
                return std::filesystem::remove(held, ec);
            },
            60));
    }
    ~Holder() {
        release();
        waitFor([&] { return textLines(scratch.path / "stand-in-starts.txt").size() == 1 && canRemoveHolder(); }, 60);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    void release() const {
        std::error_code ec;
        std::filesystem::remove(stop, ec);
    }
    bool canRemoveHolder() const {
        std::error_code ec;
        std::filesystem::remove(scratch.path / "holder.exe", ec);
        return !std::filesystem::exists(scratch.path / "holder.exe");
    }

    TempDir scratch;
    std::filesystem::path stop;
};

inline bool isInUseCode(std::uint32_t code) {
    return code == platform::kErrorAccessDenied || code == platform::kErrorSharingViolation;
}
