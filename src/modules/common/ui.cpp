#include "modules/common/ui.h"
