/*
    Command lines and test files that incident responders meet in scripts,
    documents and memory dumps.
*/

rule antivirus_test_file : malware
{
    meta:
        author = "Quorix"
        description = "The EICAR anti-virus test file: harmless, made to look like malware to scanners"
        category = "test file"
        reliability = 100
    strings:
        $name = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!" ascii
        $start = { 58 35 4F 21 50 25 40 41 50 5B 34 5C 50 5A 58 35 34 28 50 5E 29 37 43 43 29 37 7D 24 }
    condition:
        $start at 0 and $name
}

rule reverse_shell_command : suspicious
{
    meta:
        author = "Quorix"
        description = "A shell whose input and output go to a network connection"
        category = "remote access"
        reliability = 70
    strings:
        $tcp = /\/dev\/(tcp|udp)\/[0-9A-Za-z.\-]{1,64}\/[0-9]{1,5}/ ascii
        $sh = /(\/bin\/)?(ba|z|k)?sh -i/ ascii
        $nc = /\bnc(at)?(\.traditional)? [^\n]{0,64}-e \/bin\/(ba)?sh/ ascii
    condition:
        ($tcp and $sh) or $nc
}

rule powershell_encoded_command : suspicious
{
    meta:
        author = "Quorix"
        description = "PowerShell started with a Base64-encoded command, hidden or without profile"
        category = "obfuscation"
        reliability = 60
    strings:
        $ps = "powershell" ascii wide nocase
        $enc = /\s-e(nc|ncodedcommand)?\s+[A-Za-z0-9+\/]{20}/ ascii wide nocase
        $hidden = /\s-w(indowstyle)?\s+hidden/ ascii wide nocase
        $noprofile = /\s-nop(rofile)?\s/ ascii wide nocase
    condition:
        $ps and $enc and ($hidden or $noprofile)
}
