# Included by the check scripts: points WORK_DIR at a fresh folder of this run's own below it, so
# that runs at the same time in one build tree neither remove nor overwrite each other's files.
string(RANDOM LENGTH 12 ALPHABET 0123456789abcdef _kovarn_run)
set(WORK_DIR ${WORK_DIR}/run-${_kovarn_run})
