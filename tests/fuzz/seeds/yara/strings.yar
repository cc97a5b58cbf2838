rule text_and_hex : packer
{
    meta:
        name = "Seed"
        reliability = 80
        enabled = true
    strings:
        $a = "rule" nocase wide ascii
        $b = { 72 75 ?? 65 [1-4] 7B }
        $c = /str[a-z]+s/ nocase
        $d = "condition" xor(1-3)
        $e = "meta" base64
        $f = "Seed" private fullword
    condition:
        any of them and #a > 0 and @a[1] < filesize and !a[1] == 4
}
