include "/dev/null"
include "nowhere.yar"
rule after_include { strings: $i = "include" condition: $i }
