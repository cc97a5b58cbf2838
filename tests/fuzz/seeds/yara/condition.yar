private rule small { condition: filesize < 1MB }
global rule always { condition: true }
rule loops
{
    strings:
        $x = "o"
    condition:
        small and for all i in (1..#x) : (@x[i] >= 0) and
        for any of ($x*) : ($ at 0 or uint8(0) == 0x72) and
        int32be(0) != 0 or 1 of them
}
