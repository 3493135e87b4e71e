#include "modules/common/date_utils.h"
