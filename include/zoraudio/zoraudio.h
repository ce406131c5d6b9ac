// Everything libzoraudio_base offers, in one include.
#pragma once

#include "zoraudio/EventHandler.h"
#include "zoraudio/EventQueue.h"
#include "zoraudio/OS.h"
#include "zoraudio/ZORTypes.h"
