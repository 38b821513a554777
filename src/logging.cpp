#include "daemonkit/logging.h"

#include "diag.h"
