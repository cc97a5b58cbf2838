"""The base of every byte transform.

A transform is a class deriving from Transform, found in the modules of this
package and in the user's "transforms/my_transforms.py":

    class Xor(Transform):
        \"\"\"XOR every byte with the key, repeated over the data.\"\"\"
        category = "bitwise"          # the folder it is listed under
        name = "xor"                  # the catalogue key, unique
        icon = "wxART_VIEW_HEXA"      # an icon identifier

        def run(self, data: bytes, key: bytes = b"\\x01"):
            return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))

The docstring is the description. `run` receives the input as `data` and
returns bytes or a bytearray. Its further parameters are the transform's
parameters; each needs an annotation and a default value:

    bool           a flag
    int            an integer
    float          a number
    bytes          bytes
    Code           Python source text (an editor button)
    ["a", "b"]     one of these texts

A transform signals bad input by raising an exception; its text is shown to
the user. Before `run` the engine sets `self.max_output`, the largest output
the run may produce in bytes (0: no limit); transforms whose output can grow
far beyond their input (decompression) stop there with OutputTooLarge.
"""


class Code(str):
    """Annotation of a parameter that holds Python source text."""


class OutputTooLarge(Exception):
    """The output would be larger than the run allows."""


class Transform:
    """Base of every transform; see the module's description."""

    category = ""
    name = ""
    icon = "wxART_VIEW_HEXA"
    max_output = 0

    def run(self, data: bytes):
        raise NotImplementedError("run is not implemented")

    def check_output(self, size: int):
        """Raises OutputTooLarge when `size` bytes exceed max_output."""
        if self.max_output and size > self.max_output:
            raise OutputTooLarge(
                "output is larger than the memory guard (%d bytes)" % self.max_output)


__all__ = ["Code", "OutputTooLarge", "Transform"]
