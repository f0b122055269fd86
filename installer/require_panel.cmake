# Stops the package build with a plain message when the i686 panel has not been built.
if(NOT EXISTS "${PANEL}")
  message(FATAL_ERROR "The driver package needs the 32-bit settings panel ${PANEL}: build the "
    "mingw-x86 preset first (cmake --preset mingw-x86 && cmake --build --preset mingw-x86), "
    "or point MERVA_PANEL_X86 at it.")
endif()
