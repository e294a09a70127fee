#include "webdebug/QILWebDebugService.h"
