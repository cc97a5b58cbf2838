import "math"
rule chained
{
    strings:
        $long = { 72 75 6C 65 [0-300] 63 6F 6E [10-2000] 7D }
        $re = /(include|import)\s+"[^"]*"/
    condition:
        $long or $re or math.entropy(0, filesize) > 1.0
}
