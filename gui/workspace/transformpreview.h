// The preview workspaces of the transform dialog: unregistered workspaces
// with the hexadecimal, structure and disassembly views only, their address
// columns hidden, over analyses that are never run.
#pragma once

#include "gui/dialogs/transformdialog.h"

class DisasmApp;

/// The factory the transform dialog makes its two previews with.
TransformPreviewFactory MakeTransformPreviewFactory(DisasmApp* app);

/// What the transform dialog takes from the application: the main window
/// as its parent and for the manual, the environment, the memory guard's
/// limit, the current analysis for the Python check, and the previews.
TransformDialogInputs MakeTransformDialogInputs(DisasmApp* app);
