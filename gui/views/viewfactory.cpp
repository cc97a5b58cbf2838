#include "gui/views/viewfactory.h"

#include "gui/views/asmview.h"
#include "gui/views/capaview.h"
#include "gui/views/cfgview.h"
#include "gui/views/corpusview.h"
#include "gui/views/cview.h"
#include "gui/views/dnaview.h"
#include "gui/views/hexview.h"
#include "gui/views/icgview.h"
#include "gui/views/intelview.h"
#include "gui/views/scriptedit.h"
#include "gui/views/sigview.h"
#include "gui/views/srcview.h"
#include "gui/views/stringview.h"
#include "gui/views/summary.h"
#include "gui/views/symbolview.h"
#include "gui/views/tilmarexview.h"
#include "gui/views/textview.h"

#include <wx/string.h>

View* CreateView(ViewHost* workspace, wxWindow* parent, int viewId, bool inMainWindow)
{
    // `inMainWindow` goes to the hexadecimal, structure, disassembly and
    // call-graph views; the pair ids (17-21) and "automatic" (22) name no
    // view of their own.
    switch (viewId) {
    case VIEW_HEXA:
        return new HexView(workspace, parent, inMainWindow);
    case VIEW_STRUCTURE:
        return new TextView(workspace, parent, inMainWindow);
    case VIEW_DISASSEMBLY:
        return new AsmView(workspace, parent, inMainWindow);
    case VIEW_CFG:
        return new CfgView(workspace, parent);
    case VIEW_CALLGRAPH:
        return new IcgView(workspace, parent, inMainWindow);
    case VIEW_DNA:
        return new DnaView(workspace, parent);
    case VIEW_SYMBOLS:
        return new SymbolsView(workspace, parent);
    case VIEW_STRINGS:
        return new StringView(workspace, parent);
    case VIEW_SUMMARY:
        return new Summary(workspace, parent);
    case VIEW_YARA:
        return new SignatureView(workspace, parent);
    case VIEW_CAPA:
        return new CapaView(workspace, parent);
    case VIEW_SCRIPT:
        return new ScriptEdit(workspace, parent);
    case VIEW_CORPUS:
        return new CorpusView(workspace, parent);
    case VIEW_INTELLIGENCE:
        return new IntelView(workspace, parent);
    case VIEW_TILMAREX:
        return new TilmarexView(workspace, parent);
    default:
        return nullptr;
    }
}

View* CreateFunctionSourceView(ViewHost* workspace, wxWindow* parent)
{
    return new CView(workspace, parent);
}

View* CreateTextSourceView(ViewHost* workspace, wxWindow* parent)
{
    return new SrcView(workspace, parent);
}

wxString GetViewName(int viewId)
{
    switch (viewId) {
    case VIEW_SUMMARY: return "Summary";
    case VIEW_HEXA: return "Hexadecimal";
    case VIEW_STRUCTURE: return "Structures / text";
    case VIEW_DISASSEMBLY: return "Disassembly";
    case VIEW_CFG: return "Proximity";
    case VIEW_SYMBOLS: return "Symbols";
    case VIEW_STRINGS: return "Strings";
    case VIEW_YARA: return "Yara scanner";
    case VIEW_SCRIPT: return "Script editor / console";
    case VIEW_SOURCE: return "Source code / text";
    case VIEW_DNA: return "DNA";
    case VIEW_CORPUS: return "Corpus hits";
    case VIEW_INTELLIGENCE: return "Intelligence";
    case VIEW_TILMAREX: return "Tilmarex hits";
    case VIEW_CALLGRAPH: return "Call graph";
    case VIEW_CAPA: return "Capa scanner";
    default: return wxString();
    }
}
