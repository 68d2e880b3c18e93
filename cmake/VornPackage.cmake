# The package as other CMake projects use it.
#
# Every component (vorn_component, or vorn_library(... COMPONENT ...)) is one target,
# `vorn_rizurodez::<component>`, in the tree and in the installed package. With VORN_INSTALL,
# `cmake --install` puts the static libraries in lib/, the headers under include/ as they are
# included from src/, and in lib/cmake/vorn_rizurodez/ a package that finds, for each component
# asked for, only the third-party packages its link closure needs (so `lm_openai` alone needs
# neither libvips nor FFmpeg):
#   find_package(vorn_rizurodez REQUIRED COMPONENTS lm_openai lm_anthropic)
#   target_link_libraries(app PRIVATE vorn_rizurodez::lm_openai vorn_rizurodez::lm_anthropic)
# Targets that are no component (the layers below the components, the provider clients) are
# installed under their own names in the same namespace, `vorn_rizurodez::vr_schema`.

# Strips the generator expressions of a link item down to the target it names; an item only
# for installed packages comes out empty.
function(vorn_link_item_target out item)
  if(item MATCHES "^\\$<INSTALL_INTERFACE:" OR item MATCHES "^::@")
    set(item "")
  endif()
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
  string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" item "${item}")
  string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,(.*)>$" "\\1" item "${item}")
  set(${out} "${item}" PARENT_SCOPE)
endfunction()

# The targets of the tree that `target` links, itself included, directly or through others
# (private links of static libraries count: they end up in the program's link), and the
# imported third-party targets among them.
function(vorn_link_closure target out_own out_imported)
  set(pending ${target})
  set(own)
  set(imported)
  while(pending)
    list(POP_BACK pending current)
    if(current IN_LIST own OR current IN_LIST imported)
      continue()
    endif()
    get_target_property(is_imported ${current} IMPORTED)
    if(is_imported)
      list(APPEND imported ${current})
      continue()
    endif()
    list(APPEND own ${current})
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      set(links "")
    endif()
    foreach(item IN LISTS links)
      vorn_link_item_target(linked "${item}")
      if(NOT linked)
        continue()
      endif()
      if(NOT TARGET ${linked})
        message(FATAL_ERROR "${current} links `${linked}`, which is no target: link a target, so that the "
                            "installed package can find it again")
      endif()
      list(APPEND pending ${linked})
    endforeach()
  endwhile()
  set(${out_own} ${own} PARENT_SCOPE)
  set(${out_imported} ${imported} PARENT_SCOPE)
endfunction()

get_property(vorn_components GLOBAL PROPERTY VORN_COMPONENTS)
get_property(vorn_dependency_order GLOBAL PROPERTY VORN_DEPENDENCIES)
set(vorn_exported_targets)
set(vorn_component_lines)
foreach(component IN LISTS vorn_components)
  get_property(target GLOBAL PROPERTY VORN_COMPONENT_TARGET_${component})
  vorn_link_closure(${target} own imported)
  list(APPEND vorn_exported_targets ${own})
  set(needed)
  foreach(imported_target IN LISTS imported)
    get_property(dependency GLOBAL PROPERTY VORN_DEPENDENCY_OF_${imported_target})
    if(NOT dependency)
      message(FATAL_ERROR "the component ${component} links ${imported_target}, which no package of "
                          "cmake/VornDependencies.cmake made: find it there with vorn_find_package or vorn_pkg_module")
    endif()
    list(APPEND needed ${dependency})
  endforeach()
  set(dependencies)
  foreach(dependency IN LISTS vorn_dependency_order)
    if(dependency IN_LIST needed)
      list(APPEND dependencies ${dependency})
    endif()
  endforeach()
  string(APPEND vorn_component_lines "set(vorn_rizurodez_${component}_DEPENDENCIES ${dependencies})\n")
endforeach()
list(REMOVE_DUPLICATES vorn_exported_targets)

# Every library of the tree belongs to some component's closure, so that it gets installed.
get_property(vorn_library_targets GLOBAL PROPERTY VORN_LIBRARY_TARGETS)
foreach(target IN LISTS vorn_library_targets)
  if(NOT target IN_LIST vorn_exported_targets)
    message(FATAL_ERROR "no component links ${target}: give it a component (vorn_library(... COMPONENT <name>)) "
                        "or link it from one")
  endif()
endforeach()

if(VORN_INSTALL)
  include(CMakePackageConfigHelpers)
  set(vorn_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vorn_rizurodez)
  set(vorn_generated ${PROJECT_BINARY_DIR}/package)

  # (The include folder comes with each target's $<INSTALL_INTERFACE> include root.)
  install(TARGETS ${vorn_exported_targets} EXPORT vorn_rizurodezTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT vorn_rizurodezTargets NAMESPACE vorn_rizurodez:: DESTINATION ${vorn_package_dir})
  # Headers keep their place below src/, the include root.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
  # (The generated headers are installed by the folders that generate them.)

  # The components and what each needs, and how each dependency is found.
  set(vorn_dependency_lines)
  foreach(dependency IN LISTS vorn_dependency_order)
    get_property(code GLOBAL PROPERTY VORN_DEPENDENCY_CODE_${dependency})
    string(APPEND vorn_dependency_lines "  elseif(\"\${dependency}\" STREQUAL \"${dependency}\")\n    ${code}\n")
  endforeach()
  set(vorn_sorted_components ${vorn_components})
  list(SORT vorn_sorted_components)
  string(JOIN " " vorn_component_list ${vorn_sorted_components})
  file(WRITE ${vorn_generated}/vorn_rizurodezComponents.cmake
       "# Generated by cmake/VornPackage.cmake: the components of the package and the third-party\n"
       "# packages each one links, in the order they are found.\n"
       "set(vorn_rizurodez_AVAILABLE_COMPONENTS ${vorn_component_list})\n"
       "${vorn_component_lines}"
       "\n"
       "# Finds one of them; on failure it leaves the package's config file (find_dependency\n"
       "# returns from it).\n"
       "macro(vorn_rizurodez_find_dependency dependency)\n"
       "  if(FALSE)\n"
       "${vorn_dependency_lines}"
       "  endif()\n"
       "endmacro()\n")
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vorn_rizurodezConfig.cmake.in
                                ${vorn_generated}/vorn_rizurodezConfig.cmake
                                INSTALL_DESTINATION ${vorn_package_dir})
  # 0.x releases: a minor version may break the interface.
  write_basic_package_version_file(${vorn_generated}/vorn_rizurodezConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${vorn_generated}/vorn_rizurodezConfig.cmake ${vorn_generated}/vorn_rizurodezConfigVersion.cmake
                ${vorn_generated}/vorn_rizurodezComponents.cmake
          DESTINATION ${vorn_package_dir})
endif()
