# Read by cpack before it installs and strips what it packs (CPACK_PROJECT_CONFIG_FILE):
# gives strip a fixed time for the PE headers, so that packing one tree twice makes
# the same programs. The install runs inside cpack, so its strip inherits this.
# Threading: one cpack process.
if(DEFINED CPACK_CANWIRE_SOURCE_DATE_EPOCH AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_CANWIRE_SOURCE_DATE_EPOCH}")
endif()
