// The store opener shared by the workflow operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../app/RecordingDisplay.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "UpdaterStore.h"

namespace {

namespace fs = std::filesystem;

TEST(CreateUpdaterStore, OpensOrExplainsWhyNot) {
    std::string pattern = (fs::temp_directory_path() / "updater-helpers-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    // A regular file sits where the second store is asked to open, which drives the helper down
    // its failure path.
    std::ofstream(dir / "file") << "a file where the store should be";

    RecordingDisplay display;
    // A missing store path is created as a directory and opened without reporting anything.
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, (dir / "store").string(), "load_bird");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(fs::is_directory(dir / "store"));
    EXPECT_TRUE(display.errors.empty());

    // On failure the helper returns null rather than throwing, and reports one error that names
    // the operation passed as its third argument along with the exception text.
    store = _createUpdaterStore(display, (dir / "file").string(), "Update_Firmware");
    EXPECT_EQ(store, nullptr);
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0], "Failed to Create UpdaterStore in: Update_Firmware - Exception: UpdaterStore: " +
                                     (dir / "file").string() + " exists and is a file");
    EXPECT_TRUE(display.infos.empty());
    fs::remove_all(dir);
}

}  // namespace
