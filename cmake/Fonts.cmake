# Bundles the fonts the views name into pelmorcore's resources, under :/fonts/<name>.
# Montserrat comes from the npm package @expo-google-fonts/montserrat (scripts/setup puts it in
# .fonts/), Inter from Debian's fonts-inter. Neither is committed. Debian ships Inter's static
# faces as "Inter-<Style>.otf" without the 18pt optical size, so the "Inter18pt-*" names map to
# those files.

set(PELMOR_MONTSERRAT_DIR "${CMAKE_SOURCE_DIR}/.fonts/node_modules/@expo-google-fonts/montserrat"
    CACHE PATH "Directory of the @expo-google-fonts/montserrat package")
set(PELMOR_INTER_DIR "/usr/share/fonts/opentype/inter"
    CACHE PATH "Directory of Inter's static OpenType files (Debian: fonts-inter)")

# <name in the app> <file>
set(_pelmor_fonts
    "Montserrat-Regular.ttf" "${PELMOR_MONTSERRAT_DIR}/400Regular/Montserrat_400Regular.ttf"
    "Montserrat-Medium.ttf" "${PELMOR_MONTSERRAT_DIR}/500Medium/Montserrat_500Medium.ttf"
    "Montserrat-Bold.ttf" "${PELMOR_MONTSERRAT_DIR}/700Bold/Montserrat_700Bold.ttf"
    "Inter18pt-Regular.otf" "${PELMOR_INTER_DIR}/Inter-Regular.otf"
    "Inter18pt-Medium.otf" "${PELMOR_INTER_DIR}/Inter-Medium.otf"
    "Inter18pt-ExtraLight.otf" "${PELMOR_INTER_DIR}/Inter-ExtraLight.otf"
)

set(_pelmor_font_dir "${CMAKE_BINARY_DIR}/fonts")
set(_pelmor_font_files "")
set(_pelmor_missing "")
list(LENGTH _pelmor_fonts _n)
math(EXPR _last "${_n} - 1")
foreach(i RANGE 0 ${_last} 2)
    math(EXPR j "${i} + 1")
    list(GET _pelmor_fonts ${i} _name)
    list(GET _pelmor_fonts ${j} _source)
    if(NOT EXISTS "${_source}")
        list(APPEND _pelmor_missing "${_source}")
        continue()
    endif()
    # Copied under the app's own name at build time (and again whenever the source changes).
    add_custom_command(
        OUTPUT "${_pelmor_font_dir}/${_name}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${_pelmor_font_dir}"
        COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_source}" "${_pelmor_font_dir}/${_name}"
        DEPENDS "${_source}"
        COMMENT "Bundling font ${_name}"
        VERBATIM)
    list(APPEND _pelmor_font_files "${_pelmor_font_dir}/${_name}")
endforeach()

if(_pelmor_missing)
    list(JOIN _pelmor_missing "\n  " _pelmor_missing_text)
    message(FATAL_ERROR "Font files missing:\n  ${_pelmor_missing_text}\n"
        "Run scripts/setup (as root) to fetch them, or set PELMOR_MONTSERRAT_DIR / PELMOR_INTER_DIR.")
endif()

qt_add_resources(pelmorcore "fonts"
    PREFIX /fonts
    BASE "${_pelmor_font_dir}"
    FILES ${_pelmor_font_files})
