// zefra: the analysis engine. One include for everything an analysis offers.
//
// Threads and locks
// -----------------
// - An Analysis is created on any thread and may be destroyed on any thread.
//   Run blocks its caller; it computes components on "num_threads" engine
//   threads (0: one per processor the process may run on) plus the calling
//   thread, and calls the three callbacks from those threads. Two Runs of one
//   analysis are serialised.
// - Components are immutable once published: a run builds a new object and
//   swaps it into the component map under the annotation mutex, so readers on
//   the GUI thread hold a consistent object for as long as they keep it.
// - Locks never nest: the annotation mutex, the option mutex, the log mutex
//   and each component's own mutex are taken one at a time. Error may be
//   called with the annotation mutex held (the log has its own mutex).
//
// The interpreter lock rule
// -------------------------
// Every call into Python holds the environment's interpreter lock
// (ZScript::GetPybindLock, recursive) and then Python's global lock. A script
// holds the interpreter lock for its whole run, and when it analyses a file it
// releases only Python's global lock while Run works. Therefore:
//   No engine worker thread ever waits for the interpreter lock. A computation
//   that calls into Python is registered with usesPython and is run on the
//   thread that called Run, never on a worker; there it takes the (recursive)
//   interpreter lock and then Python's global lock itself.
// When a script calls Run, that thread already owns the interpreter lock, so
// the Python computations re-enter it instead of waiting; when the job runner
// calls Run, they wait for the lock on the runner thread while the workers
// carry on with everything else. Callbacks never call into Python.
#pragma once

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/annotation.h"
#include "engine/core/debuginfo.h"
#include "engine/core/environment.h"
#include "engine/core/field.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/tag.h"
#include "engine/core/text.h"
#include "engine/core/user.h"
#include "engine/transform/sectionmapping.h"
#include "engine/transform/transform.h"
