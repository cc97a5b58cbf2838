#include "gui/dialogs/transformdialog.h"
