# zelvo_embed_file(<target> <symbol> <file>): links <file>'s bytes into <target> as the
# symbols <symbol>_begin / <symbol>_end, without turning the data into C++ source.
function(zelvo_embed_file target symbol file)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.S)
  file(WRITE ${asm}.in
"    .section .rodata.${symbol},\"a\"
    .global ${symbol}_begin
    .global ${symbol}_end
    .balign 16
${symbol}_begin:
    .incbin \"@EMBED_FILE@\"
${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",%progbits
")
  set(EMBED_FILE ${file})
  configure_file(${asm}.in ${asm} @ONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm})
endfunction()
