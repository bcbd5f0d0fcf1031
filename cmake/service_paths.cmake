# Install-time check of a path inside the directories the service's user
# owns once it runs (/var/lib/kelvun, /var/log/kelvun): a second install runs
# as root after that user could plant a link there (the registry hive made a
# link to /etc, a key a link to a file of root's). Nothing is written through
# such a link: the file is skipped, and the link is named.

# Sets <result> to TRUE when no part of <relative> below the service's
# directory <base> (under DESTDIR) is a symbolic link; else names the first
# one and sets it to FALSE.
function(kelvun_unlinked result base relative)
    set(path "$ENV{DESTDIR}${base}")
    string(REPLACE "/" ";" parts "${relative}")
    foreach(part IN LISTS parts)
        string(APPEND path "/${part}")
        if(IS_SYMLINK "${path}")
            file(READ_SYMLINK "${path}" target)
            message(NOTICE "Skipping $ENV{DESTDIR}${base}/${relative}: ${path} is a symbolic link "
                           "(to ${target}) in a directory of the service's user: nothing is "
                           "written through it. Remove the link and install again.")
            set(${result} FALSE PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${result} TRUE PARENT_SCOPE)
endfunction()
