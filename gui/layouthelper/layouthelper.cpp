// The graph layout helper: a small program that lays one graph out with the
// dot engine and writes back node positions and edge routes. The graph
// library is neither thread-safe nor cancellable, and some graphs make it
// abort or run for minutes, so the application never calls it itself: it
// starts this program for each layout, bounds it in time and kills it when
// it is no longer wanted (gui/views/graphdraw.h holds the other side).
//
// Input (standard input), one item a line, fields separated by blanks; names
// and values hold no blanks:
//   graph KEY DEFAULT       declares a graph attribute
//   node KEY DEFAULT        declares a node attribute
//   edge KEY DEFAULT        declares an edge attribute
//   sub NAME [KEY VALUE]... creates a subgraph of the root graph
//   n NAME SUB [KEY VALUE]... creates a node (SUB "-": the root graph)
//   e TAIL HEAD [KEY VALUE]... creates an edge between two nodes
//   end
// Output (standard output), after the layout:
//   n NAME X Y              every node's centre, in points
//   e TAIL HEAD STYLE COUNT SFLAG EFLAG SX SY EX EY X Y ...
//                           every node's out-edges in the library's order:
//                           the "style", then the first bezier piece of the
//                           route (COUNT 0 and no more fields when there is
//                           none)
//   end
// Exit codes: 0 done, 2 unreadable input, 3 the layout failed.
#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>
#include <graphviz/gvplugin.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" gvplugin_library_t gvplugin_dot_layout_LTX_library;

namespace {

constexpr std::size_t kMaxItems = 1000000;
constexpr rlim_t kMemoryLimit = rlim_t(4) << 30;

[[noreturn]] void Refuse(const std::string& why)
{
    std::cerr << "layout input: " << why << "\n";
    std::exit(2);
}

// Faults on request, so that the application's handling of a helper that
// dies or hangs can be tested without a graph that does it.
void Fault(const char* kind)
{
    if (!std::strcmp(kind, "abort"))
        std::abort();
    if (!std::strcmp(kind, "segv"))
        std::raise(SIGSEGV);
    if (!std::strcmp(kind, "exit"))
        std::_Exit(7);
    if (!std::strcmp(kind, "hang"))
        for (;;)
            pause();
    if (!std::strcmp(kind, "garbage")) {
        std::fputs("n 1 not-a-number\nend\n", stdout);
        std::exit(0);
    }
}

char* Text(const std::string& s)
{
    return const_cast<char*>(s.c_str());
}

struct Input
{
    Agraph_t* graph = nullptr;
    std::unordered_map<std::string, Agnode_t*> nodes;
    std::unordered_map<std::string, Agraph_t*> subgraphs;
};

void SetAttributes(void* object, int kind, std::istringstream& fields, Agraph_t* root)
{
    std::string key, value;
    while (fields >> key) {
        if (!(fields >> value))
            Refuse("attribute " + key + " without a value");
        Agsym_t* symbol = agattr(root, kind, Text(key), nullptr);
        if (!symbol)
            Refuse("undeclared attribute " + key);
        agxset(object, symbol, Text(value));
    }
}

Agnode_t* FindNode(Input& input, const std::string& name)
{
    auto it = input.nodes.find(name);
    if (it == input.nodes.end())
        Refuse("unknown node " + name);
    return it->second;
}

void ReadGraph(Input& input)
{
    std::string line;
    std::size_t items = 0;
    bool ended = false;
    while (std::getline(std::cin, line)) {
        if (++items > kMaxItems)
            Refuse("too many items");
        std::istringstream fields(line);
        std::string verb;
        if (!(fields >> verb))
            continue;
        if (verb == "end") {
            ended = true;
            break;
        }
        if (verb == "graph" || verb == "node" || verb == "edge") {
            std::string key, value;
            if (!(fields >> key >> value))
                Refuse("declaration without key and default");
            if (value == "\"\"")
                value.clear();
            const int kind = verb == "graph" ? AGRAPH : verb == "node" ? AGNODE : AGEDGE;
            agattr(input.graph, kind, Text(key), Text(value));
        } else if (verb == "sub") {
            std::string name;
            if (!(fields >> name))
                Refuse("subgraph without a name");
            Agraph_t* sub = agsubg(input.graph, Text(name), 1);
            input.subgraphs[name] = sub;
            SetAttributes(sub, AGRAPH, fields, input.graph);
        } else if (verb == "n") {
            std::string name, parent;
            if (!(fields >> name >> parent))
                Refuse("node without a name and a graph");
            Agraph_t* where = input.graph;
            if (parent != "-") {
                auto it = input.subgraphs.find(parent);
                if (it == input.subgraphs.end())
                    Refuse("unknown subgraph " + parent);
                where = it->second;
            }
            Agnode_t* node = agnode(where, Text(name), 1);
            input.nodes[name] = node;
            SetAttributes(node, AGNODE, fields, input.graph);
        } else if (verb == "e") {
            std::string tail, head;
            if (!(fields >> tail >> head))
                Refuse("edge without its two nodes");
            Agedge_t* edge = agedge(input.graph, FindNode(input, tail), FindNode(input, head), nullptr, 1);
            if (!edge)
                Refuse("edge refused");
            SetAttributes(edge, AGEDGE, fields, input.graph);
        } else {
            Refuse("unknown item " + verb);
        }
    }
    if (!ended)
        Refuse("input ends without \"end\"");
}

void WriteLayout(Agraph_t* graph)
{
    Agsym_t* style = agattr(graph, AGEDGE, Text("style"), nullptr);
    for (Agnode_t* n = agfstnode(graph); n; n = agnxtnode(graph, n))
        std::printf("n %s %.3f %.3f\n", agnameof(n), ND_coord(n).x, ND_coord(n).y);
    for (Agnode_t* n = agfstnode(graph); n; n = agnxtnode(graph, n)) {
        for (Agedge_t* e = agfstout(graph, n); e; e = agnxtout(graph, e)) {
            const char* s = style ? agxget(e, style) : "";
            std::printf("e %s %s %s", agnameof(agtail(e)), agnameof(aghead(e)), s && *s ? s : "-");
            const splines* route = ED_spl(e);
            if (!route || route->size < 1 || !route->list) {
                std::printf(" 0\n");
                continue;
            }
            const bezier& piece = route->list[0];
            std::printf(" %d %d %d %.3f %.3f %.3f %.3f", piece.size, piece.sflag ? 1 : 0, piece.eflag ? 1 : 0,
                        piece.sp.x, piece.sp.y, piece.ep.x, piece.ep.y);
            for (int i = 0; i < piece.size; ++i)
                std::printf(" %.3f %.3f", piece.list[i].x, piece.list[i].y);
            std::printf("\n");
        }
    }
    std::printf("end\n");
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (!std::strncmp(argv[i], "--test-fault=", 13))
            Fault(argv[i] + 13);

    // A hostile graph must not take the machine's memory with it.
    rlimit limit{kMemoryLimit, kMemoryLimit};
    setrlimit(RLIMIT_AS, &limit);

    // Only the dot layout, linked in: no configuration file, no plug-in
    // folder is read.
    GVC_t* context = gvContextPlugins(nullptr, 0);
    gvAddLibrary(context, &gvplugin_dot_layout_LTX_library);
    Input input;
    input.graph = agopen(Text("g"), Agstrictdirected, nullptr);
    ReadGraph(input);
    if (gvLayout(context, input.graph, "dot") != 0) {
        std::cerr << "layout failed\n";
        return 3;
    }
    WriteLayout(input.graph);
    std::fflush(stdout);
    gvFreeLayout(context, input.graph);
    agclose(input.graph);
    gvFreeContext(context);
    return 0;
}
