// The application's name and the version text of its version line.
#pragma once

#define APP_NAME "Updater"
#define APP_VERSION_NUMBER "2.12.4"
#define APP_RELEASE_DATE "May 26 2026"
#define APP_VERSION_TEXT "Version: " APP_VERSION_NUMBER " " APP_RELEASE_DATE
