// The XML node that Serialisable::ToXml / FromXml receive: the XML library's
// node under the engine's own name. Engine sources only.
#pragma once

#include <pugixml.hpp>

namespace zefra {

class XmlNode : public pugi::xml_node {
public:
    XmlNode() = default;
    explicit XmlNode(const pugi::xml_node& node) : pugi::xml_node(node) {}
};

} // namespace zefra
