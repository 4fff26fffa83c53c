// Puts the converted German word list (data/de_wordlist.txt) into the
// program's read-only data, between two symbols that word_list.cpp reads.
// The list's path comes from the build as PALVORIN_WORD_LIST_FILE.

#ifndef PALVORIN_WORD_LIST_FILE
#error "PALVORIN_WORD_LIST_FILE must name the converted word list"
#endif

__asm__(
    ".section .rodata.palvorin_word_list,\"a\",@progbits\n"
    ".global palvorin_word_list_begin\n"
    ".hidden palvorin_word_list_begin\n"
    "palvorin_word_list_begin:\n"
    ".incbin \"" PALVORIN_WORD_LIST_FILE "\"\n"
    ".global palvorin_word_list_end\n"
    ".hidden palvorin_word_list_end\n"
    "palvorin_word_list_end:\n"
    ".previous\n");
