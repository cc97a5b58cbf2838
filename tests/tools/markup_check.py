"""What a reader finds in an exported page or drawing.

Usage: markup_check.py html|svg FILE

Prints three lines: "ok" (or "bad" and the reason) once the whole file has
been read, the names of the elements met (sorted, blank-separated), and the
text content (line breaks turned into blanks). HTML is read with Python's
HTML parser, which must find every element closed in order; SVG with the
XML parser, which refuses anything that is not well-formed.
"""
import html.parser
import sys
import xml.etree.ElementTree as ET

VOID = {"br", "meta", "link", "img", "input", "hr"}


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.stack, self.bad, self.text = set(), [], [], []
        self.in_style = False

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        if tag not in VOID:
            self.stack.append(tag)
        self.in_style = tag == "style"

    def handle_startendtag(self, tag, attrs):
        self.tags.add(tag)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            self.bad.append(tag)
            return
        self.stack.pop()
        self.in_style = False

    def handle_data(self, data):
        if not self.in_style:
            self.text.append(data)


def main():
    mode, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        content = f.read()
    if mode == "html":
        page = Page()
        page.feed(content)
        page.close()
        verdict = "ok" if not page.bad and not page.stack else "bad %s %s" % (page.bad[:5], page.stack[-5:])
        tags, text = page.tags, "".join(page.text)
    else:
        try:
            root = ET.fromstring(content.encode("utf-8"))
        except ET.ParseError as e:
            print("bad", e)
            print()
            print()
            return
        verdict = "ok"
        tags = {el.tag.split("}")[-1] for el in root.iter()}
        text = "".join(root.itertext())
    print(verdict)
    print(" ".join(sorted(tags)))
    print(text.replace("\r", " ").replace("\n", " "))


if __name__ == "__main__":
    main()
