// Everything libzoraudio_base offers, in one include.
#pragma once

#include "zoraudio/Bundle.h"
#include "zoraudio/EventHandler.h"
#include "zoraudio/EventQueue.h"
#include "zoraudio/OS.h"
#include "zoraudio/RealtimePoster.h"
#include "zoraudio/Utils.h"
#include "zoraudio/ZORConstants.h"
#include "zoraudio/ZORThread.h"
#include "zoraudio/ZORTypes.h"
