#include "config/build_urls.h"

const char16_t kUpdateCheckUrl[] = u"" KESTRELMOOR_UPDATE_URL;
const char16_t kHomePageUrl[] = u"" KESTRELMOOR_HOME_URL;
