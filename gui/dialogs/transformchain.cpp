#include "gui/dialogs/transformchain.h"

wxDEFINE_EVENT(EVT_TRANSFORM_CHAIN_CHANGED, wxCommandEvent);
