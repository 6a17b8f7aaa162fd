#include "agent/zedu1report.h"
