# Example dynamic types: structures whose sizes follow the data.
#
# Copy this file into the "usertypes" folder of your user data folder and
# edit it, or add files of your own beside it. Each class of a file that
# derives from Struct is one type, named after the file and the class: the
# types below are "formats.PascalString", "formats.PngChunk" and so on.
#
# A type's layout(self, t) method lays its members one after the other. Each
# call lays one member and answers its value, so a member can be sized by
# the ones before it:
#
#   n = t.u16("length")            # lays a 16-bit number, answers it
#   t.field("text", char(n))       # then n bytes of text
#
# Kinds (these names are set before the file runs):
#   u8 s8 u16 s16 u32 s32 u64 s64     integers, little endian
#   u16be s16be u32be ... s64be        the same, big endian
#   f32 f64 f32be f64be                floating point numbers
#   boolean                            one byte, 0 is false
#   guid                               16 bytes shown as a GUID
#   char(n)                            n bytes of text
#   cstring(limit=65536)               text up to and including a zero byte
#   utf16(n), utf16be(n)               n UTF-16 units of text
#   cutf16(limit), cutf16be(limit)     UTF-16 up to and including a zero unit
#   raw(n)                             n bytes shown as they are
#   enum_of(kind, {"NAME": number})    an integer kind whose values have
#                                      names (an enum.Enum class works too)
#   any Struct class                   a nested structure
#
# The layout object t:
#   t.field(name, kind)          lays a member and answers its value
#   t.u8(name) ... t.guid(name)  the same for each kind of fixed size
#   t.array(name, kind, count)   lays count elements, answers their values
#   t.array(name, kind, end=o)   lays elements up to the file offset o
#   t.offset                     file offset of the next member
#   t.start                      file offset of this structure
#   t.file_size                  size of the file
#   t.read(offset, size)         bytes of the file
#
# Values come back as int, float, bool or str (texts and GUIDs); raw bytes
# as None (read them with t.read); an array as a list; a nested structure as
# a dict of its members' values that also answers them as attributes
# (header.length).
#
# Rules: every member has at least one byte (lay an empty array or text only
# when its length is not 0); an array has at most 1,000,000 elements, a type
# at most 1,000,000 members and 64 levels of nesting; bytes past the end of
# the file cannot be laid. A mistake ends the build with an error that
# names the type, the file and the line, and so does a layout that runs
# longer than 2 seconds.


class PascalString(Struct):
    """A length byte, then that many characters."""

    def layout(self, t):
        n = t.u8("length")
        if n:
            t.field("text", char(n))


class PngChunk(Struct):
    """One chunk of a PNG image: its data's length, type, data and CRC,
    numbers in big endian."""

    def layout(self, t):
        n = t.u32be("length")
        t.field("type", char(4))
        if n:
            t.field("data", raw(n))
        t.u32be("crc")


class PngImage(Struct):
    """A PNG image: the signature, then chunks up to the IEND chunk (or the
    end of the file)."""

    def layout(self, t):
        t.field("signature", raw(8))
        index = 0
        while t.offset < t.file_size:
            chunk = t.field("chunk%d" % index, PngChunk)
            index += 1
            if chunk.type == "IEND":
                break


# The record types of the TLV example, by name.
RecordType = enum_of(u8, {"END": 0, "NAME": 1, "SIZE": 2, "DATA": 3})


class TlvRecord(Struct):
    """A type byte, a 16-bit length and that many bytes of value. A NAME
    record's value is shown as text."""

    def layout(self, t):
        kind = t.field("type", RecordType)
        n = t.u16("length")
        if n:
            t.field("value", char(n) if kind == 1 else raw(n))


class TlvList(Struct):
    """A 32-bit size, then TLV records filling that many bytes."""

    def layout(self, t):
        size = t.u32("size")
        if size:
            t.array("records", TlvRecord, end=t.offset + size)
