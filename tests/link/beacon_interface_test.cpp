#include <czmq.h>
#include <gtest/gtest.h>

#include <string>

#include "zBeaconInterface.h"

TEST(BeaconInterface, AcceptsAddressesEmptyAndStarOnly) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"192.168.1.5", true}, {"", true},           {"*", true},          {"eth0", false},
        {"192.168.1", false},  {"1.2.3.256", false}, {"10.0.0.1 ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(zBeaconInterface_setAndLock(c.text), c.accepted);
        if (c.accepted) {
            EXPECT_STREQ(zBeaconInterface_get(), c.text);
            zBeaconInterface_unlock();
        }
        // A refused text took no lock: setting and locking again must not block.
        ASSERT_EQ(zBeaconInterface_backupSetAndLock(c.text), c.accepted);
        if (c.accepted) zBeaconInterface_restoreAndUnlock();
    }
}

TEST(BeaconInterface, BackupAndRestoreLeaveTheInterfaceAsItWas) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("192.168.7.7"));
    zBeaconInterface_unlock();

    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.0.0.1"));
    EXPECT_STREQ(zBeaconInterface_get(), "10.0.0.1");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "192.168.7.7");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_get(), "192.168.7.7");

    // The lock is free again and the getters that take it hand it back to the caller.
    EXPECT_STREQ(zBeaconInterface_getAndLock(), "192.168.7.7");
    zBeaconInterface_unlock();
    EXPECT_STREQ(zBeaconInterface_getBackupAndLock(), "192.168.7.7");
    zBeaconInterface_unlock();
}
