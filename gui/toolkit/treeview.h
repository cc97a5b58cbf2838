// What the toolkit's tree and list control (wxDataViewCtrl) does not offer
// on GTK, asked of GTK directly.
#pragma once

class wxDataViewCtrl;

// Turns off GTK's own search popup, which the tree view opens on any
// printable key it does not take.
void DisableTypeAhead(wxDataViewCtrl* tree);

// Keeps the main window's shortcuts working while the control has the
// focus: GTK's tree view binds some of them (Ctrl+P, Ctrl+N, Ctrl+Space,
// Ctrl+F ...) to moves of its own and takes the printable keys into its
// search popup, which this turns off too.
void KeepMenuShortcuts(wxDataViewCtrl* tree);

// Whether the control shows its vertical scroll bar now (the toolkit does
// not report the bars of its scrolled window on GTK).
bool ShowsVerticalScrollBar(const wxDataViewCtrl* tree);
