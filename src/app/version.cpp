/*
 * Supplies the version text and a build date settable at compile time.
 */
#include "app/app.h"

#ifndef TW_APP_BUILD_DATE
#define TW_APP_BUILD_DATE "unknown"
#endif

namespace tw::app {

const char* const appVersion = "0.1.0";
const char* const appBuildDate = TW_APP_BUILD_DATE;

}  // namespace tw::app
