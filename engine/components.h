// Every component type of an analysis, whichever layer computes it: one
// include for the application, the tools and the tests. Engine sources
// include their own layer's headers instead.
#pragma once

#include "engine/capa/capa.h"
#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/code/decompiler.h"
#include "engine/core/annotation.h"
#include "engine/core/components.h"
#include "engine/core/debuginfo.h"
#include "engine/core/multiannotation.h"
#include "engine/core/structaccess.h"
#include "engine/data/components.h"
#include "engine/data/constants.h"
#include "engine/data/search.h"
#include "engine/diff/diff.h"
#include "engine/flirt/flirt.h"
#include "engine/formats/components.h"
#include "engine/lookup/lookup.h"
#include "engine/signatures/signatures.h"
