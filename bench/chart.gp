# Records per second against the number of records, both on log scales, one
# panel per workload: the engine (two page pools, and the bulk build where
# measured), SQLite (WAL, and journal off where measured), the converter run
# as a program, the floor of its file-changing calls replayed alone and the
# SQLite conversion program, from the tab-separated medians sqlite_bench and
# convert_bench write.
#
#   gnuplot -c chart.gp results.tsv results.svg
data = ARGC >= 1 ? ARG1 : 'results.tsv'
out = ARGC >= 2 ? ARG2 : 'results.svg'

set terminal svg size 1500,900 dynamic font "sans,12" background rgb "white"
set output out
set datafile separator "\t"
set termoption noenhanced
set logscale xy
set format x "%.0s%c"
set format y "%.0s%c"
set xlabel "records in the store"
set ylabel "records per second"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
# The variants are named in a panel of their own (the sixth), so that no
# legend lies over a panel's points; each panel keeps a margin of a tenth of
# its height and width around its points, so none sits on the frame.
unset key
set offsets graph 0.08, graph 0.08, graph 0.1, graph 0.1

workloads = "Convert Insert Lookup Scan FindScan"
titles = "'Convert (one lookup, insert and commit per record)' \
'Insert (random order, one commit)' \
'Lookup (random keys)' \
'Scan (all records in key order)' \
'FindScan (10% of the keys, 1,000 records from each)'"
colour(v) = v eq "engine" ? "#1f77b4" : v eq "engine_pool64" ? "#6baed6" : \
            v eq "engine_bulk" ? "#9467bd" : v eq "convfile" ? "#2ca02c" : \
            v eq "floor" ? "#7f7f7f" : v eq "sqlite_program" ? "#8c564b" : \
            v eq "sqlite_off" ? "#ff9896" : "#d62728"
# Every variant the table may hold, with what it is.
all_variants = "engine engine_pool64 engine_bulk convfile floor sqlite_wal sqlite sqlite_off sqlite_program"
meaning(v) = v eq "engine" ? "engine: this storage engine, default page pool (5 pages per index)" : \
             v eq "engine_pool64" ? "engine_pool64: this storage engine, a 64-page pool per index" : \
             v eq "engine_bulk" ? "engine_bulk: this storage engine, bulk build (writes held to the flush)" : \
             v eq "convfile" ? "convfile: the converter run as a program (Convert only)" : \
             v eq "floor" ? "floor: the converter's own file writes replayed alone (Convert only)" : \
             v eq "sqlite_wal" ? "sqlite_wal: SQLite, write-ahead log, synchronous=OFF" : \
             v eq "sqlite" ? "sqlite: SQLite as sqlite_wal (the workloads that measure one kind)" : \
             v eq "sqlite_program" ? "sqlite_program: a SQLite conversion program, one transaction a record" : \
             "sqlite_off: SQLite, journal off, synchronous=OFF"
# The variants a workload has rows for, in the order they first appear.
variants(w) = system(sprintf("awk -F'\t' '$1==\"%s\" && !seen[$3]++ {printf \"%%s \", $3}' '%s'", w, data))
# The rows of one workload and variant, in order of size.
series(w, v) = sprintf("< awk -F'\t' '$1==\"%s\" && $3==\"%s\" {print $2 \"\t\" $4}' '%s' | sort -n", w, v, data)

set multiplot layout 2,3 title "Records per second (medians; log scales)" font "sans,14"
do for [i = 1:words(workloads)] {
  w = word(workloads, i)
  vs = variants(w)
  if (words(vs) > 0) {
    set title word(titles, i)
    plot for [j = 1:words(vs)] series(w, word(vs, j)) using 1:2 \
         with linespoints lw 2 pt 7 ps 0.8 lc rgb colour(word(vs, j)) title word(vs, j)
  }
}
# The sixth panel: the legend, each variant with what it means.
unset title
unset logscale
unset grid
unset border
unset tics
unset xlabel
unset ylabel
set offsets 0, 0, 0, 0
set xrange [0:1]
set yrange [0:1]
set key center center vertical Left reverse font "sans,11" title "Variants" noopaque
plot for [j = 1:words(all_variants)] NaN with linespoints lw 2 pt 7 ps 0.8 \
     lc rgb colour(word(all_variants, j)) title meaning(word(all_variants, j))
unset multiplot
