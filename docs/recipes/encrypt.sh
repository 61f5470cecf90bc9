# Encrypt online. The crypt thread runs only while an attachment holds the
# database, so this isql session stays attached until gstat -h says it is
# done, or for WAIT seconds at most (an hour); the last line says which.
{
  echo 'ALTER DATABASE ENCRYPT WITH "velkor"; COMMIT;'
  waited=0
  until gstat -h "$DB" | grep Attributes | grep -v 'crypt process' | grep -q 'encrypted'; do
    [ "$waited" -lt "${WAIT:-3600}" ] || break
    sleep 1
    waited=$((waited + 1))
  done
} | isql -user SYSDBA "$DB"
gstat -h "$DB" | grep -E 'Attributes|Key hash'
gstat -h "$DB" | grep Attributes | grep -v 'crypt process' | grep -q 'encrypted' ||
  { echo "not encrypted yet: the run goes on while an attachment holds the database (firebird.log says why one stopped)" >&2; exit 1; }
