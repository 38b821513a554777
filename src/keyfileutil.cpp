#include "daemonkit/keyfileutil.h"

#include "diag.h"
