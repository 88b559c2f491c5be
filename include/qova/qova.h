#pragma once
// Everything the library exports, in one include.

#include "qova/QOVAExport.h"
#include "qova/QOVALogger.h"
#include "qova/JsonExceptions.h"
#include "qova/JsonValue.h"
#include "qova/JsonHandler.h"
#include "qova/Properties.h"
#include "qova/QOVAFilePath.h"
