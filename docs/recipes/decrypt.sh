# And back: the same, until the header says neither "encrypted" nor "crypt
# process", or for WAIT seconds at most.
{
  echo 'ALTER DATABASE DECRYPT; COMMIT;'
  waited=0
  until gstat -h "$DB" | grep Attributes | grep -v -q -E 'encrypted|crypt process'; do
    [ "$waited" -lt "${WAIT:-3600}" ] || break
    sleep 1
    waited=$((waited + 1))
  done
} | isql -user SYSDBA "$DB"
gstat -h "$DB" | grep Attributes
gstat -h "$DB" | grep Attributes | grep -v -q -E 'encrypted|crypt process' ||
  { echo "not decrypted yet: the run goes on while an attachment holds the database (firebird.log says why one stopped)" >&2; exit 1; }
