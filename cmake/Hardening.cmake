# The hardening a Debian package build applies (dpkg-buildflags with
# hardening=+all; PIE is the compiler's default there), so a binary built
# here and packaged with cpack is as hardened as one the distribution builds.
#
# Only for optimised builds: _FORTIFY_SOURCE needs the optimiser and warns at
# -O0, and Debug builds stay warning-free. Sanitizer and fuzzing builds do
# their own instrumentation and are not shipped.
if(NOT VELMO_SANITIZE AND NOT VELMO_FUZZ)
  set(_velmo_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  # -U first: a compiler that defines a level of its own (Ubuntu's does)
  # would otherwise warn about the redefinition.
  add_compile_options(
    "$<${_velmo_optimised}:-fstack-protector-strong>"
    "$<${_velmo_optimised}:-U_FORTIFY_SOURCE>"
    "$<${_velmo_optimised}:-D_FORTIFY_SOURCE=2>"
    "$<${_velmo_optimised}:-Wformat>"
    "$<${_velmo_optimised}:-Werror=format-security>")
  add_link_options(
    "$<${_velmo_optimised}:-Wl,-z,relro>"
    "$<${_velmo_optimised}:-Wl,-z,now>")
  unset(_velmo_optimised)
endif()
